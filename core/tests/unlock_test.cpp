#include "core/unlock.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/identity.hpp"
#include "runtime/events.hpp"
#include "secrets_fixture.hpp"

namespace nilvo::core {
namespace {

using testing::SecretsTest;
using testing::read_raw;
using testing::write_raw;
using platform::MemoryKeychain;
namespace fs = std::filesystem;

UnlockInput input_for(const std::string& account, std::uint32_t gen = 3) {
  return UnlockInput{AccountKey(testing::key_of(5), gen, account), "wss://hub.test"};
}

UnlockServices services_with(std::vector<std::string> ids) {
  UnlockServices s;
  s.load_profile_ids = [ids] { return std::expected<std::vector<std::string>, std::string>(ids); };
  s.prefix = "nilvod: ";
  return s;
}

TEST_F(SecretsTest, UnlockSealsAndMigratesEverything) {
  set_active_account("alice");
  const fs::path dir = profile();
  write_raw(dir / "gui_settings.json", "{\"theme\":1}");
  write_raw(dir / "diagnostics" / "run.log", "diag");
  fs::create_directories(dir / "diagnostics" / "sub");
  keychain_->put("nilvo.s3", "only-keychain", "k1");
  keychain_->put("nilvo.s3", "both", "keychain copy");
  keychain_->put("nilvo.id", seed_entry_name("alice"), "seed-text");

  // "both" already lives in the store of an earlier run.
  {
    derive_profile_key(input_for("alice").key);
    ASSERT_TRUE(secrets_set("s3:both", "store copy"));
  }
  runtime::EventRecorder recorder;
  auto done = profile_state_task(input_for("alice"), services_with({"only-keychain", "both", "none"}));
  EXPECT_EQ(recorder.text(), "");
  ASSERT_TRUE(done);

  EXPECT_EQ(read_raw(dir / ".sealed"), R"({"gen":3,"signal":"wss://hub.test","v":1})");
  EXPECT_EQ(read_raw(dir / "profile.meta.json"), R"({"signal":"wss://hub.test","v":1})");
  EXPECT_EQ(secrets_get("s3:only-keychain").value().value(), "k1");
  EXPECT_EQ(secrets_get("s3:both").value().value(), "store copy");
  EXPECT_FALSE(secrets_get("s3:none").value().has_value());
  EXPECT_EQ(secrets_get("tag:ed25519-seed").value().value(), "seed-text");
  EXPECT_FALSE(keychain_->peek("nilvo.s3", "only-keychain"));
  EXPECT_FALSE(keychain_->peek("nilvo.s3", "both"));
  EXPECT_FALSE(keychain_->peek("nilvo.id", seed_entry_name("alice")));
  for (const auto& f : {dir / "gui_settings.json", dir / "diagnostics" / "run.log"}) {
    EXPECT_TRUE(looks_sealed(read_raw(f))) << f;
  }
  EXPECT_EQ(read_sealed_file(dir / "gui_settings.json").value().value(), "{\"theme\":1}");
  EXPECT_EQ(read_sealed_file(dir / "diagnostics" / "run.log").value().value(), "diag");

  // A second run is harmless.
  const auto sealed_before = read_raw(dir / "gui_settings.json");
  ASSERT_TRUE(profile_state_task(input_for("alice"), services_with({"only-keychain"})));
  EXPECT_EQ(read_raw(dir / "gui_settings.json"), sealed_before);
}

TEST_F(SecretsTest, UnlockForAnInactiveAccountWritesNothing) {
  set_active_account("bob");
  runtime::EventRecorder recorder;
  auto done = profile_state_task(input_for("alice"), services_with({}));
  EXPECT_EQ(recorder.text(),
            "nilvo: profile key for a no-longer-active account \xE2\x80\x94 discarded\n");
  EXPECT_EQ(done.error(), "could not derive the profile key (device salt)");
  EXPECT_FALSE(fs::exists(profile() / ".sealed"));
  EXPECT_FALSE(fs::exists(profile() / "profile.meta.json"));
}

TEST_F(SecretsTest, UnlockStepFailuresArePrintedAndTheRestRuns) {
  set_active_account("alice");
  const fs::path dir = profile();
  keychain_->put("nilvo.s3", "a", "ka");
  keychain_->put("nilvo.s3", "b", "kb");
  keychain_->set_fault(MemoryKeychain::Op::Read, "keychain locked",
                       std::pair<std::string, std::string>{"nilvo.s3", "a"});
  write_raw(dir / "s3_multipart" / "job.json", "job");
  auto services = services_with({"a", "b"});
  services.read_keychain_tag_seed = [] {
    return std::expected<std::optional<std::string>, std::string>(std::unexpected("keychain read: nope"));
  };
  runtime::EventRecorder recorder;
  ASSERT_TRUE(profile_state_task(input_for("alice"), services));
  EXPECT_EQ(recorder.text(),
            "nilvod: secrets migration: OS keychain: keychain locked\n"
            "nilvod: seed migration: keychain read: nope\n");
  // The step stopped at "a": both stay in the keychain for a later run; reseal still ran.
  EXPECT_TRUE(keychain_->peek("nilvo.s3", "a"));
  EXPECT_TRUE(keychain_->peek("nilvo.s3", "b"));
  EXPECT_TRUE(looks_sealed(read_raw(dir / "s3_multipart" / "job.json")));

  // A store failure on the profile list ends the step with its text.
  auto failing = services_with({});
  failing.load_profile_ids = [] {
    return std::expected<std::vector<std::string>, std::string>(std::unexpected("parse x: bad"));
  };
  recorder.clear();
  ASSERT_TRUE(profile_state_task(input_for("alice"), failing));
  EXPECT_TRUE(recorder.text().starts_with("nilvod: secrets migration: parse x: bad\n"));
}

TEST_F(SecretsTest, UnlockResealsPlainFilesOfALockedProfile) {
  // Sealed under one key; a plain file written while sealed-and-unlocked; then a new key.
  unlock("alice", 1, 0x01);
  const fs::path dir = profile();
  write_raw(dir / "tag_pins.json", "pins");
  write_raw(dir / "chat_prefs.json", "prefs");
  set_active_account("bob");
  set_active_account("alice");  // locked now
  runtime::EventRecorder recorder;
  ASSERT_TRUE(profile_state_task(input_for("alice"), services_with({})));
  EXPECT_EQ(recorder.text(), "");
  EXPECT_EQ(read_sealed_file(dir / "tag_pins.json").value().value(), "pins");
  EXPECT_EQ(read_sealed_file(dir / "chat_prefs.json").value().value(), "prefs");

  // A state file that cannot be read is one line naming it; the files after it are sealed still.
  fs::create_directory(dir / "gui_settings.json");
  write_raw(dir / "cloud_uploads.json", "uploads");
  recorder.clear();
  ASSERT_TRUE(profile_state_task(input_for("alice"), services_with({})));
  const std::string lines = recorder.text();
  EXPECT_TRUE(lines.starts_with("nilvo: reseal " + (dir / "gui_settings.json").string() + ": ")) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_TRUE(looks_sealed(read_raw(dir / "cloud_uploads.json")));
}

TEST_F(SecretsTest, UnlockRunsOnTheBlockingPool) {
  set_active_account("alice");
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, unlock_profile(input_for("alice"), services_with({})),
                                   boost::asio::use_future);
  io.run();
  EXPECT_TRUE(fut.get());
  EXPECT_TRUE(held_profile_key().has_value());
}

}  // namespace
}  // namespace nilvo::core
