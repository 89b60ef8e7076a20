#include "core/secrets_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/sealed.hpp"
#include "runtime/events.hpp"
#include "secrets_fixture.hpp"

namespace nilvo::core {
namespace {

using testing::SecretsTest;
using testing::read_raw;
using testing::write_raw;
namespace fs = std::filesystem;

TEST_F(SecretsTest, LockedStoreRefusesEverything) {
  EXPECT_EQ(secrets_file_path().error(), ProfileError::locked());
  set_active_account("alice");
  EXPECT_EQ(secrets_get("tag:ed25519-seed").error(), ProfileError::locked());
  EXPECT_EQ(secrets_set("a", "1").error(), ProfileError::locked());
  EXPECT_EQ(secrets_remove("a").error(), ProfileError::locked());
  EXPECT_EQ(save_secrets({{"a", "1"}}).error(), ProfileError::locked());
  EXPECT_FALSE(fs::exists(profile() / "secrets.json.enc"));
}

TEST_F(SecretsTest, SetGetRemoveKeepTheFileFormat) {
  unlock("alice");
  const fs::path file = secrets_file_path().value();
  EXPECT_EQ(file, profile() / "secrets.json.enc");
  EXPECT_FALSE(secrets_get("a").value().has_value());
  ASSERT_TRUE(secrets_set("b", "2"));
  ASSERT_TRUE(secrets_set("a", "1\"\n"));
  EXPECT_TRUE(looks_sealed(read_raw(file)));
  EXPECT_EQ(read_sealed_file(file).value().value(), "{\n  \"a\": \"1\\\"\\n\",\n  \"b\": \"2\"\n}");
  EXPECT_EQ(secrets_get("a").value().value(), "1\"\n");
  ASSERT_TRUE(secrets_set("a", "replaced"));
  EXPECT_EQ(secrets_get("a").value().value(), "replaced");

  ASSERT_TRUE(secrets_remove("b"));
  ASSERT_TRUE(secrets_remove("a"));
  EXPECT_EQ(read_sealed_file(file).value().value(), "{}");
  // Removing an absent name writes nothing.
  const auto before = read_raw(file);
  ASSERT_TRUE(secrets_remove("absent"));
  EXPECT_EQ(read_raw(file), before);
}

TEST_F(SecretsTest, PlainLegacyStoreIsSealedOnNextWrite) {
  unlock("alice");
  write_raw(profile() / "secrets.json.enc", "  {\"s3:x\": \"old\"}\n");
  EXPECT_EQ(secrets_get("s3:x").value().value(), "old");
  ASSERT_TRUE(secrets_set("tag:ed25519-seed", "seed"));
  EXPECT_TRUE(looks_sealed(read_raw(profile() / "secrets.json.enc")));
  EXPECT_EQ(secrets_get("s3:x").value().value(), "old");
}

TEST_F(SecretsTest, DamagedStoreIsNotRewritten) {
  unlock("alice");
  struct Case {
    std::string text, error_start;
  } cases[] = {
      {"{\"a\": 1}", "secrets: invalid type: integer `1`, expected a string"},
      {"[]", "secrets: invalid type"},
      {"{\"a\": \"1\"} x", "secrets: trailing characters"},
  };
  for (const auto& c : cases) {
    write_raw(profile() / "secrets.json.enc", c.text);
    auto got = secrets_get("a");
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().display().starts_with(c.error_start)) << got.error().display();
    EXPECT_FALSE(secrets_set("a", "x")) << c.text;
    EXPECT_EQ(read_raw(profile() / "secrets.json.enc"), c.text);
  }
}

TEST_F(SecretsTest, LockFileNestsWithinTheProcess) {
  set_active_account("alice");
  const fs::path lock = profile() / "secrets.lock";
  const bool outer = lock_secrets_file();
  EXPECT_TRUE(outer);
  EXPECT_TRUE(fs::exists(lock));
  const bool inner = lock_secrets_file();
  EXPECT_FALSE(inner);
  unlock_secrets_file(inner);
  unlock_secrets_file(outer);
  // Released: another process takes it at once (checked in CrossProcessLock below).
  const bool again = lock_secrets_file();
  EXPECT_TRUE(again);
  unlock_secrets_file(again);
}

// Child processes for the cross-process tests.
TEST_F(SecretsTest, DISABLED_ChildSetsMany) {
  if (std::getenv("NILVO_TEST_CHILD_ROOT") == nullptr) GTEST_SKIP();
  unlock("alice", 1, 0x33);
  const std::string who = std::getenv("NILVO_TEST_WRITER");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(secrets_set(who + ":" + std::to_string(i), who));
}

TEST_F(SecretsTest, DISABLED_ChildDiesHoldingTheLock) {
  if (std::getenv("NILVO_TEST_CHILD_ROOT") == nullptr) GTEST_SKIP();
  set_active_account("alice");
  (void)lock_secrets_file();
  std::fflush(nullptr);
  ::_exit(0);  // the holder dies without releasing
}

TEST_F(SecretsTest, CrossProcessWritersLoseNoUpdate) {
  unlock("alice", 1, 0x33);
  std::vector<std::thread> writers;
  std::vector<int> results(4, -1);
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      results[w] = testing::run_child("SecretsTest.DISABLED_ChildSetsMany",
                                      {child_root_env(), "NILVO_TEST_WRITER=w" + std::to_string(w)});
    });
  }
  for (auto& t : writers) t.join();
  for (int r : results) EXPECT_EQ(r, 0);
  auto all = load_secrets().value();
  EXPECT_EQ(all.size(), 32u);
}

TEST_F(SecretsTest, CrossProcessLockOfADeadHolderIsFree) {
  unlock("alice");
  ASSERT_EQ(testing::run_child("SecretsTest.DISABLED_ChildDiesHoldingTheLock", {child_root_env()}), 0);
  EXPECT_TRUE(fs::exists(profile() / "secrets.lock"));
  const auto start = std::chrono::steady_clock::now();
  runtime::EventRecorder recorder;
  ASSERT_TRUE(secrets_set("a", "1"));
  EXPECT_EQ(recorder.text(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace nilvo::core
