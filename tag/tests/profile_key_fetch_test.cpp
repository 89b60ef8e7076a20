// The profile-key fetch against a real hub over loopback (PostgreSQL test cluster, tokens from
// a local issuer), the profile sealed and opened again with the fetched key, and the client's
// reading of replies and errors.
#include "tag/profile_key_fetch.hpp"

#include "core/account_key_memory.hpp"
#include "core/keychain.hpp"
#include "core/sealed.hpp"
#include "core/tests/secrets_fixture.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/tags/tests/support/tag_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace nilvo::tag {
namespace {

namespace fs = std::filesystem;
using core::testing::read_raw;
using core::testing::write_raw;
using Kind = ProfileKeyOutcome::Kind;

// A hub with the tag service, and a private configuration root and keychain for the client.
class FetchTest : public signal_server::testing::TagHubTest {
 protected:
  void SetUp() override {
    TagHubTest::SetUp();
    if (IsSkipped()) return;
    std::string tmpl = (fs::temp_directory_path() / "nilvo-fetch-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("NILVO_CONFIG_ROOT", root_.c_str(), 1);
    core::set_active_account(std::nullopt);
    core::derive_profile_key(core::AccountKey{});
    keychain_.emplace(std::make_shared<platform::MemoryKeychain>());
  }
  void TearDown() override {
    keychain_.reset();
    core::set_active_account(std::nullopt);
    ::unsetenv("NILVO_CONFIG_ROOT");
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // The token of `sub`, counting how often it was asked for.
  AccessTokenSource token_for(std::string sub) {
    return [this, sub]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      ++token_calls_;
      co_return token(sub);
    };
  }
  static AccessTokenSource signed_out() {
    return []() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      co_return std::unexpected(std::string("not signed in \xE2\x80\x94 run `nilvo login`"));
    };
  }

  ProfileKeyOutcome fetch(const std::string& url, AccessTokenSource source) {
    runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 1}};
    return rt.block_on(fetch_profile_key(url, std::move(source)));
  }

  fs::path root_;
  std::optional<platform::ScopedKeychainBackend> keychain_;
  std::atomic<int> token_calls_{0};
};

TEST_F(FetchTest, SealsTheProfileWithTheHubsKeyAndOpensItAgain) {
  start_hub();
  core::set_active_account("user-1");
  auto pins = core::profile_dir().value() / "tag_pins.json";
  const std::string plain = R"({"pins":{"ann":{"pubkey":"k"}}})";
  write_raw(pins, plain);

  ASSERT_EQ(fetch(signal_url(), token_for("user-1")), ProfileKeyOutcome{});
  ASSERT_TRUE(core::held_profile_key());
  EXPECT_EQ(core::read_seal_marker(), signal_url());
  EXPECT_TRUE(core::looks_sealed(read_raw(pins))) << "the plaintext file was sealed";
  EXPECT_EQ(core::read_sealed_file(pins).value(), plain);

  // The key is gone (a new process): the sealed file stays shut.
  core::derive_profile_key(core::AccountKey{});
  ASSERT_FALSE(core::read_sealed_file(pins));

  // Fetched again, from the hub the marker records (the URL passed in leads nowhere), the
  // same account key opens the file.
  ASSERT_EQ(fetch("ws://127.0.0.1:9/ws", token_for("user-1")), ProfileKeyOutcome{});
  EXPECT_EQ(core::read_sealed_file(pins).value(), plain);
  EXPECT_EQ(sql("SELECT count(*) FROM profile_keys").int8(0, 0), 1);
}

// A wrong key at the profile's kept entry (stale, or put there by another program of the user)
// does not lock the profile: it is dropped and the hub asked again, and the fetched key is kept.
TEST_F(FetchTest, AKeptKeyThatDoesNotOpenTheProfileIsFetchedAgain) {
  start_hub();
  core::set_active_account("user-1");
  auto pins = core::profile_dir().value() / "tag_pins.json";
  const std::string plain = R"({"pins":{}})";
  write_raw(pins, plain);
  ASSERT_EQ(fetch(signal_url(), token_for("user-1")), ProfileKeyOutcome{});
  const std::string service = http_base() + "/tag";
  const auto right = core::kept_account_key("user-1", service);
  ASSERT_TRUE(right);

  core::KeyBytes wrong{};
  wrong.fill(0x42);
  ASSERT_EQ(core::keep_account_key(core::AccountKey(wrong, right->gen, "user-1"), service), std::nullopt);
  core::derive_profile_key(core::AccountKey{});  // a new program
  const int asked = token_calls_.load();
  ASSERT_EQ(fetch(signal_url(), token_for("user-1")), ProfileKeyOutcome{});
  EXPECT_EQ(token_calls_.load(), asked + 1) << "the hub was asked again";
  EXPECT_EQ(core::read_sealed_file(pins).value(), plain);
  ASSERT_TRUE(core::kept_account_key("user-1", service));
  EXPECT_EQ(core::kept_account_key("user-1", service)->key, right->key) << "the fetched key is kept instead";

  // The right key kept opens the profile without a request.
  core::derive_profile_key(core::AccountKey{});
  ASSERT_EQ(fetch(signal_url(), token_for("user-1")), ProfileKeyOutcome{});
  EXPECT_EQ(token_calls_.load(), asked + 1);
  EXPECT_EQ(core::read_sealed_file(pins).value(), plain);
  core::drop_account_key("user-1");
}

TEST_F(FetchTest, OutcomesOfTheHubsAnswers) {
  start_hub();
  // No account: nothing to unlock, and nobody is asked.
  EXPECT_EQ(fetch(signal_url(), token_for("user-1")), ProfileKeyOutcome{});
  EXPECT_EQ(token_calls_.load(), 0);

  core::set_active_account("user-1");
  // No token: no request (the URL leads nowhere; a request would fail with "network: ").
  EXPECT_EQ(fetch("ws://127.0.0.1:9/ws", signed_out()), (ProfileKeyOutcome{Kind::Failed, "not signed in"}));
  auto unreachable = fetch("ws://127.0.0.1:9/ws", token_for("user-1"));
  EXPECT_EQ(unreachable.kind, Kind::Failed);
  EXPECT_TRUE(unreachable.text.starts_with("network: ")) << unreachable.text;
  {
    // NILVO_TAG_URL names the tag API itself; a hub without that path answers 404.
    signal_server::testing::ScopedEnv env{{"NILVO_TAG_URL", " " + http_base() + "/nowhere// "}};
    EXPECT_EQ(fetch(signal_url(), token_for("user-1")), (ProfileKeyOutcome{Kind::Failed, "not found"}));
  }
  EXPECT_FALSE(core::held_profile_key()) << "no failure installs a key";

  // A hub without the tag database offers no key.
  start_hub({.database = false});
  EXPECT_EQ(fetch(signal_url(), token_for("user-1")), (ProfileKeyOutcome{Kind::NotOffered, ""}));
}

TEST(ProfileKeyReply, ChecksTheKeyAndTheGeneration) {
  const std::string lower(64, 'a');
  std::string upper(64, 'A');
  EXPECT_EQ(decode_profile_key(lower), decode_profile_key(upper));
  core::KeyBytes aa{};
  aa.fill(0xAA);
  EXPECT_EQ(decode_profile_key(" " + lower + "\n"), aa);
  struct Bad {
    std::string key;
    std::string error;
  };
  std::string with_g = lower;
  with_g[5] = 'g';
  const Bad bad[] = {
      {std::string(63, 'a'), "bad profile key encoding: Odd number of digits"},
      {std::string(62, 'a'), "bad profile key length (31)"},
      {with_g, "bad profile key encoding: Invalid character 'g' at position 5"},
      {"", "bad profile key length (0)"},
      {std::string(66, '0'), "bad profile key length (33)"},
  };
  for (const auto& b : bad) EXPECT_EQ(decode_profile_key(b.key).error(), b.error) << b.key;

  auto ok = read_profile_key_reply(R"({"gen":4294967295,"key":"ab","other":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->gen, 4294967295u);
  EXPECT_EQ(ok->key, "ab");
  for (const char* body : {R"({"key":"ab"})", R"({"key":"ab","gen":-1})", R"({"key":"ab","gen":1.5})",
                           R"({"key":"ab","gen":4294967296})", R"({"key":"ab","gen":1,"gen":1})",
                           R"({"key":1,"gen":1})", "[]", "not json"}) {
    EXPECT_FALSE(read_profile_key_reply(body)) << body;
  }
}

TEST(TagClient, ErrorsAndBaseUrl) {
  using K = TagError::Kind;
  struct Case {
    long status;
    std::string body;
    K kind;
    std::string text;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid tag"})", K::BadRequest, "invalid tag"},
      {401, R"({"error":"missing bearer token"})", K::NotSignedIn, "not signed in"},
      {404, "", K::NotFound, "not found"},
      {409, R"({"error":"taken","suggestions":["ann1",2,"ann_2"]})", K::Taken, "that tag is taken (try: ann1, ann_2)"},
      {409, R"({"error":"taken","suggestions":[]})", K::Taken, "that tag is taken"},
      {409, R"({"error":"claim a tag first"})", K::Conflict, "claim a tag first"},
      {429, R"({"error":"mailbox full"})", K::RateLimited, "rate limited \xE2\x80\x94 try again shortly"},
      {503, R"({"error":"x"})", K::Unsupported, "this server does not support nilvotag"},
      {500, "<html>", K::Other, "500: request failed"},
      {403, R"({"error":"forbidden"})", K::Other, "403: forbidden"},
      {502, R"({"error":7})", K::Other, "502: request failed"},
  };
  for (const auto& c : cases) {
    auto e = tag_error_for(c.status, c.body);
    EXPECT_EQ(e.kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.text(), c.text) << c.status << " " << c.body;
  }

  struct Url {
    std::string signal;
    std::optional<std::string> setting;
    std::string base;
  };
  const Url urls[] = {
      {"wss://hub.example.com/ws", std::nullopt, "https://hub.example.com/tag"},
      {"ws://127.0.0.1:8080/", std::nullopt, "http://127.0.0.1:8080/tag"},
      {" wss://h/ws/ ", std::nullopt, "https://h/tag"},
      {"wss://h/ws/ws", std::nullopt, "https://h/ws/tag"},
      {"WSS://h/ws", std::nullopt, "WSS://h/tag"},
      {"", std::nullopt, "/tag"},
      {"wss://h/ws", "  https://tags.example.com/api//  ", "https://tags.example.com/api"},
      {"wss://h/ws", "   ", "https://h/tag"},
  };
  for (const auto& u : urls) EXPECT_EQ(tag_base_url(u.signal, u.setting), u.base) << u.signal;

  // The token travels to loopback tag services, and elsewhere over https to trusted hosts only.
  for (const char* trusted : {"http://127.0.0.1:8080/tag", "http://[::1]:9/tag", "https://localhost/tag"}) {
    EXPECT_TRUE(tag_service_trusted(trusted)) << trusted;
  }
  for (const char* refused : {"http://tags.example.com/tag", "https://tags.example.com/tag", "/tag", "ftp://127.0.0.1/"}) {
    EXPECT_FALSE(tag_service_trusted(refused)) << refused;
  }
  runtime::Runtime rt{runtime::Runtime::Options{1}};
  auto client = tag_client("ws://user:secret@hub.example.com/ws", []() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::string("token");
  });
  auto refused = rt.block_on(tag_profile_key(client));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "not sending the account's token to an untrusted tag service (http://hub.example.com/tag)");
}

}  // namespace
}  // namespace nilvo::tag
