#include "s3/profiles.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/profile_key.hpp"
#include "core/sealed.hpp"
#include "core/secrets_store.hpp"
#include "core/unlock.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo::s3 {
namespace {

class S3ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NILVO_CONFIG_ROOT", (root_.path() / "config").c_str(), 1);
    ::setenv("NILVO_KEYCHAIN_DIR", (root_.path() / "keychain").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::unsetenv("NILVO_KEYCHAIN_DIR");
  }
  static Profile sample() {
    Profile p;
    p.id = "id-1";
    p.name = "backup";
    p.provider_id = "custom";
    p.region = "eu-central-1";
    p.bucket = "photos";
    p.endpoint = "https://s3.example.test:8443";
    p.access_key = "AK";
    p.path_style = true;
    p.prefix = "phone/";
    return p;
  }
  testkit::ScratchDir root_{"nilvo-s3-profiles"};
};

// Every front end builds its record by one rule: Unicode white space off each text, every "/"
// off both ends of the prefix, a given id kept, a missing one made fresh.
TEST(S3ProfileFields, TrimsEveryTextByOneRule) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  ProfileFields typed;
  typed.id = " s3-1-2\t";
  typed.name = nbsp + "box" + ideographic;
  typed.provider_id = " minio ";
  typed.endpoint = "\nhttp://127.0.0.1:9000 ";
  typed.region = nbsp + "eu-west-1";
  typed.bucket = " b" + nbsp + "c ";
  typed.access_key = ideographic + "AK";
  typed.prefix = nbsp + "//team/docs/" + nbsp;
  typed.path_style = true;
  typed.checksum = true;
  EXPECT_EQ(profile_from_fields(typed), (Profile{"s3-1-2", "box", "minio", "http://127.0.0.1:9000", "eu-west-1",
                                                 "b" + nbsp + "c", "AK", true, false, "team/docs", true}));
  for (const char* prefix : {"", " / ", "///"}) {
    ProfileFields f;
    f.prefix = prefix;
    EXPECT_EQ(profile_from_fields(f).prefix, "") << prefix;
  }
  ProfileFields blank_id;
  blank_id.id = " ";
  const Profile a = profile_from_fields(blank_id), b = profile_from_fields({});
  EXPECT_TRUE(a.id.starts_with("s3-")) << a.id;
  EXPECT_NE(a.id, b.id);
}

TEST_F(S3ProfilesTest, StoreRoundTripKeepsTheSecretOutOfTheFile) {
  auto empty = load_profiles();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  auto second = sample();
  second.id = "id-2";
  second.allow_http = true;
  second.endpoint = "http://127.0.0.1:9000";
  ASSERT_TRUE(save_profiles({sample(), second}));
  auto loaded = load_profiles();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0], sample());
  EXPECT_EQ((*loaded)[1], second);

  ASSERT_TRUE(store_secret(sample(), "top-secret-value"));
  EXPECT_EQ(load_secret(sample()).value(), "top-secret-value");
  const auto file = root_.path() / "config" / kProfilesFileName;
  std::ifstream f(file);
  const std::string text{std::istreambuf_iterator<char>(f), {}};
  EXPECT_EQ(text.find("top-secret-value"), std::string::npos);
  EXPECT_FALSE(load_secret(second));  // none stored
  ASSERT_TRUE(remove_secret(sample()));
  EXPECT_FALSE(load_secret(sample()));
}

TEST_F(S3ProfilesTest, AddAndDeleteKeepTheListAndTheSecretTogether) {
  auto second = sample();
  second.id = "id-2";
  second.name = "archive";
  ASSERT_TRUE(add_profile(sample(), "one"));
  ASSERT_TRUE(add_profile(second, "two"));
  auto loaded = load_profiles();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0], sample());  // in the order they were added
  EXPECT_EQ((*loaded)[1], second);
  EXPECT_EQ(load_secret(second).value(), "two");

  ASSERT_TRUE(delete_profile(sample()));
  loaded = load_profiles();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0], second);
  EXPECT_FALSE(load_secret(sample()));
  EXPECT_EQ(load_secret(second).value(), "two");
  EXPECT_TRUE(delete_profile(sample()));  // gone already: nothing to do
}

// Signed in with the profile key held, secrets live in the sealed secrets store; the unlock
// moves the ones saved in the keychain before it there, none lost, and drops the keychain items.
TEST_F(S3ProfilesTest, SecretsMoveIntoTheSealedStoreAtUnlock) {
  core::set_active_account("alice");
  auto second = sample();
  second.id = "id-2";
  ASSERT_TRUE(add_profile(sample(), "one"));
  ASSERT_TRUE(add_profile(second, "two"));
  auto keychain_item = [](const std::string& id) {
    auto entry = platform::KeychainEntry::open(kKeychainService, id);
    return entry && entry->get_secret().has_value();
  };
  ASSERT_TRUE(keychain_item("id-1") && keychain_item("id-2"));

  core::UnlockServices services;
  services.load_profile_ids = [] { return profile_ids(); };
  core::KeyBytes key{};
  key.fill(7);
  auto unlocked = core::profile_state_task({core::AccountKey(key, 1, "alice"), "wss://hub.test"}, services);
  ASSERT_TRUE(unlocked) << unlocked.error();
  ASSERT_TRUE(core::held_profile_key());
  EXPECT_FALSE(keychain_item("id-1") || keychain_item("id-2"));
  EXPECT_EQ(load_secret(sample()).value(), "one");
  EXPECT_EQ(load_secret(second).value(), "two");

  // New secrets go to the store only; deleting a profile removes its entry there.
  auto third = sample();
  third.id = "id-3";
  ASSERT_TRUE(add_profile(third, "three"));
  EXPECT_FALSE(keychain_item("id-3"));
  EXPECT_TRUE(core::secrets_get("s3:id-3").value().has_value());
  EXPECT_EQ(load_secret(third).value(), "three");
  ASSERT_TRUE(delete_profile(third));
  EXPECT_FALSE(core::secrets_get("s3:id-3").value().has_value());
  core::set_active_account(std::nullopt);
}

TEST_F(S3ProfilesTest, SecretIsOnlyHandedOutForItsOwnEndpoint) {
  ASSERT_TRUE(store_secret(sample(), "s"));
  for (const char* other : {"https://s3.example.test:9443", "https://evil.test:8443", "s3.example.test:8443x"}) {
    auto moved = sample();
    moved.endpoint = other;
    EXPECT_FALSE(load_secret(moved)) << other;
  }
  auto same = sample();
  same.endpoint = "https://s3.example.test:8443/";  // the same endpoint written differently
  EXPECT_EQ(load_secret(same).value(), "s");
}

// A profile folder sealed while no key is held takes no new list (the profile is locked), though
// the keychain still takes the secret, which add_profile stores first: the failed save takes it
// out again, so no secret is left without its profile.
TEST_F(S3ProfilesTest, AFailedSaveLeavesNoSecretBehind) {
  core::set_active_account("alice");
  auto dir = core::profile_dir();
  ASSERT_TRUE(dir) << dir.error();
  std::ofstream(*dir / ".sealed") << "{}";
  auto added = add_profile(sample(), "one");
  core::set_active_account(std::nullopt);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), core::kProfileLockedText);
  auto entry = platform::KeychainEntry::open(kKeychainService, sample().id);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->get_secret().has_value());
}

TEST_F(S3ProfilesTest, UpdatesKeepTheirPlaceAndABlankSecretKeepsTheStoredOne) {
  auto second = sample();
  second.id = "id-2";
  ASSERT_TRUE(add_profile(sample(), "one"));
  ASSERT_TRUE(add_profile(second, "two"));
  auto renamed = sample();
  renamed.name = "renamed";
  ASSERT_TRUE(update_profile(renamed, ""));
  EXPECT_EQ(load_secret(renamed).value(), "one");
  auto moved = renamed;
  moved.endpoint = "https://other.example.test";
  ASSERT_TRUE(update_profile(moved, "new"));
  EXPECT_EQ(load_secret(moved).value(), "new");
  auto loaded = load_profiles();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0], moved);  // in its place
  EXPECT_EQ((*loaded)[1], second);
  auto nobody = sample();
  nobody.id = "id-9";
  EXPECT_EQ(update_profile(nobody, "x").error(), "no profile with id id-9");
  EXPECT_FALSE(load_secret(nobody));
}

// Trying edited settings with the stored secret: only while they point where it was saved for.
TEST_F(S3ProfilesTest, AStoredSecretIsOfferedOnlyForItsOwnDestination) {
  ASSERT_TRUE(add_profile(sample(), "one"));
  struct Case {
    const char* change;
    std::function<void(Profile&)> edit;
    bool offered;
  } cases[] = {
      {"name and bucket", [](Profile& p) { p.name = "n"; p.bucket = "b"; p.prefix = "x"; p.access_key = "k"; }, true},
      {"endpoint", [](Profile& p) { p.endpoint = "https://evil.test:8443"; }, false},
      {"region", [](Profile& p) { p.region = "us-east-1"; }, false},
      {"path style", [](Profile& p) { p.path_style = false; }, false},
      {"plain http", [](Profile& p) { p.allow_http = true; }, false},
      {"provider", [](Profile& p) { p.provider_id = "aws"; }, false},
  };
  for (const auto& c : cases) {
    auto edited = sample();
    c.edit(edited);
    EXPECT_EQ(same_destination(sample(), edited), c.offered) << c.change;
    auto secret = stored_secret_for(edited);
    if (c.offered) {
      EXPECT_EQ(secret.value_or(""), "one") << c.change;
    } else {
      EXPECT_EQ(secret.error(), kRetypeSecretText) << c.change;
    }
  }
  auto unknown = sample();
  unknown.id = "id-9";
  EXPECT_EQ(stored_secret_for(unknown).error(), kNoSuchIntegrationText);
}

// The file's reader: id, name, provider_id and bucket are required, the other members default;
// a member given twice, a wrong type or trailing text reject the document whole. A document
// without "profiles" is the empty list, and a file that does not read names itself.
TEST_F(S3ProfilesTest, MalformedDocumentsAreRejectedWhole) {
  const std::string full = R"({"id":"a","name":"n","provider_id":"minio","bucket":"b")";
  for (const std::string& bad : std::vector<std::string>{"", "[1]", "{\"profiles\":[1]}",
                                "{\"profiles\":[{\"id\":1}]}", "{\"profiles\":null}",
                                R"({"profiles":[{"id":"a","name":"n","provider_id":"minio"}]})",
                                R"({"profiles":[{"id":"a","name":"n","provider_id":"minio","bucket":null}]})",
                                R"({"profiles":[)" + full + R"(,"path_style":"yes"}]})",
                                R"({"profiles":[)" + full + R"(,"bucket":"c"}]})",
                                R"({"profiles":[)" + full + R"(,"checksum":""}]})",
                                R"({"profiles":[)" + full + R"(}]} x)", R"({"profiles":[)" + full + "}"})
    EXPECT_FALSE(parse_profiles(bad)) << bad;
  EXPECT_EQ(parse_profiles(R"({"profiles":[{"id":"a","name":"n","provider_id":"minio"}]})").error(),
            "profiles[0]: missing field `bucket` at line 1 column 55");
  for (const char* empty : {"{}", " {\"other\": 1} ", "{\"profiles\":[]}"}) {
    auto none = parse_profiles(empty);
    ASSERT_TRUE(none) << empty << ": " << none.error();
    EXPECT_TRUE(none->empty()) << empty;
  }
  auto ok = parse_profiles(R"({"profiles":[)" + full + R"(,"unknown":[3]}]})");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->at(0).id, "a");
  EXPECT_EQ(ok->at(0).bucket, "b");
  EXPECT_EQ(ok->at(0).endpoint, "");
  EXPECT_FALSE(ok->at(0).path_style);

  // Through the store: a file without a bucket is refused with its path named.
  auto dir = core::profile_dir();
  ASSERT_TRUE(dir);
  const auto file = *dir / std::string(kProfilesFileName);
  ASSERT_TRUE(core::write_profile_file(file, R"({"profiles":[{"id":"a","name":"n","provider_id":"minio"}]})"));
  EXPECT_EQ(load_profiles().error(),
            "parse " + file.string() + ": profiles[0]: missing field `bucket` at line 1 column 55");
  ASSERT_TRUE(core::write_profile_file(file, "{}"));
  EXPECT_TRUE(load_profiles().value().empty());
}

}  // namespace
}  // namespace nilvo::s3
