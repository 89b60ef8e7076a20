/*
 * Checks how state kept before sign-in passes to the first account, how a stored login becomes the
 * active account, and how a key is bound to a room, a fingerprint and an ephemeral key. The
 * fixture supplies a root folder and an in-memory keychain whose operations can be made to fail.
 * Seed adoption settles once per process, so its cases are a table that a parent test walks,
 * starting a child process for each row. The binding cases need a seed set first; they sign once
 * and then alter one input at a time.
 */
#include "core/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/crypto.hpp"
#include "core/identity_binding.hpp"
#include "runtime/events.hpp"
#include "secrets_fixture.hpp"

namespace nilvo::core {
namespace {

using testing::SecretsTest;
using testing::read_raw;
using testing::write_raw;
using platform::MemoryKeychain;
namespace fs = std::filesystem;

using ItemFilter = std::pair<std::string, std::string>;

// A plain id is kept as it is, and any other goes through sanitize_account_id, so two spellings
// cannot lead to different entries for one account.
TEST(SeedEntryName, UsesTheFolderName) {
  EXPECT_EQ(seed_entry_name("abc"), "ed25519-seed.abc");
  EXPECT_EQ(seed_entry_name("a b"), "ed25519-seed." + sanitize_account_id("a b"));
}

TEST_F(SecretsTest, AdoptionMovesLegacyStateOnce) {
  write_raw(root() / "gui_settings.json", "legacy settings");
  write_raw(root() / "tag_pins.json", "legacy pins");
  write_raw(root() / "s3_multipart" / "job1", "j1");
  write_raw(root() / "diagnostics" / "keep", "root copy");
  write_raw(root() / "diagnostics" / "move", "m");
  // Already present in the profile: stays in the root.
  write_raw(root() / "users" / "alice" / "tag_pins.json", "own pins");
  write_raw(root() / "users" / "alice" / "diagnostics" / "keep", "profile copy");

  // The id is trimmed before it is used, so the padded text activates alice and fills users/alice.
  adopt_legacy_seed("  alice ");
  EXPECT_EQ(active_account().value(), "alice");
  const fs::path p = root() / "users" / "alice";
  EXPECT_EQ(read_raw(p / "gui_settings.json"), "legacy settings");
  // The settings are copied: the signed-out profile keeps the machine's own.
  EXPECT_EQ(read_raw(root() / "gui_settings.json"), "legacy settings");
  // On a clash the account's own file wins and the legacy one stays in the root, so neither
  // content is lost.
  EXPECT_EQ(read_raw(p / "tag_pins.json"), "own pins");
  EXPECT_EQ(read_raw(root() / "tag_pins.json"), "legacy pins");
  EXPECT_EQ(read_raw(p / "s3_multipart" / "job1"), "j1");  // folder renamed whole
  EXPECT_FALSE(fs::exists(root() / "s3_multipart"));
  EXPECT_EQ(read_raw(p / "diagnostics" / "keep"), "profile copy");  // merged entry by entry
  EXPECT_EQ(read_raw(p / "diagnostics" / "move"), "m");
  EXPECT_EQ(read_raw(root() / "diagnostics" / "keep"), "root copy");  // not empty: kept
  // The marker names the account that took the legacy state. It is written even though some
  // entries had to stay behind.
  EXPECT_EQ(read_raw(root() / "users" / ".adopted"), "{\"sub\":\"alice\"}\n");

  // A later account gets nothing.
  write_raw(root() / "chat_prefs.json", "later");
  adopt_legacy_seed("bob");
  EXPECT_TRUE(fs::exists(root() / "chat_prefs.json"));
  EXPECT_FALSE(fs::exists(root() / "users" / "bob" / "chat_prefs.json"));

  // An id that is blank after trimming means signed out: it clears the active account, which was
  // bob until here.
  adopt_legacy_seed(" \t ");
  EXPECT_FALSE(active_account().has_value());
}

// The seed-adoption state is once per process: every case runs in its own child process.
struct SeedCase {
  // One row of the adoption table. The name is used in failure messages only; the rows are found
  // by index.
  const char* name;
  // Fills the keychain and sets faults before the one adoption of the child process.
  std::function<void(MemoryKeychain&)> prepare;
  // Expected adoption state: 1 when the step is settled, 2 when it could not finish. 0 is the
  // state before the first attempt.
  std::uint8_t state;
  // What must be left in the legacy entry and in alice's own entry; nullopt means the entry is
  // absent.
  std::optional<std::string> legacy_after;
  std::optional<std::string> own_after;
  // The exact text of the recorded events, newline included; empty means nothing is reported.
  std::string stderr_text;
};

const std::string kOwn = "ed25519-seed.alice";

// The rows follow the order of the step: open the keychain, read the legacy seed, probe the
// account's own, write the copy, delete the legacy one. A failure before the copy exists gives
// state 2 and leaves the legacy seed. A failed delete still gives 1, because the account already
// has its seed. Parent and child both build this list, so an index means the same row in each.
std::vector<SeedCase> seed_cases() {
  return {
      {"nothing to adopt", [](MemoryKeychain&) {}, 1, std::nullopt, std::nullopt, ""},
      {"adopts", [](MemoryKeychain& kc) { kc.put("nilvo.id", "ed25519-seed", "L"); }, 1,
       std::nullopt, "L", ""},
      {"keeps own seed",
       [](MemoryKeychain& kc) {
         kc.put("nilvo.id", "ed25519-seed", "L");
         // With both seeds present the account's own is never overwritten: O stays and the legacy
         // L is removed.
         kc.put("nilvo.id", kOwn, "O");
       },
       1, std::nullopt, "O", ""},
      {"write fails",
       [](MemoryKeychain& kc) {
         kc.put("nilvo.id", "ed25519-seed", "L");
         kc.set_fault(MemoryKeychain::Op::Write, "denied");
       },
       2, "L", std::nullopt, "nilvo: seed adoption: write: denied\n"},
      {"probe fails",
       [](MemoryKeychain& kc) {
         kc.put("nilvo.id", "ed25519-seed", "L");
         // The filter limits the fault to alice's entry. The legacy read still succeeds, so the
         // failure comes from the probe.
         kc.set_fault(MemoryKeychain::Op::Read, "locked", ItemFilter{"nilvo.id", kOwn});
       },
       2, "L", std::nullopt, "nilvo: seed adoption: probe: locked\n"},
      {"legacy unreadable",
       [](MemoryKeychain& kc) {
         kc.put("nilvo.id", "ed25519-seed", "L");
         // Without a filter each read fails, and the first one made is that of the legacy seed.
         kc.set_fault(MemoryKeychain::Op::Read, "no answer");
       },
       2, "L", std::nullopt, "nilvo: seed adoption: read legacy: no answer\n"},
      {"open fails", [](MemoryKeychain& kc) { kc.set_fault(MemoryKeychain::Op::Open, "x"); }, 2,
       std::nullopt, std::nullopt, ""},
      {"delete fails",
       [](MemoryKeychain& kc) {
         kc.put("nilvo.id", "ed25519-seed", "L");
         // The copy is written before the delete, so a failed delete leaves L in both entries
         // instead of in neither.
         kc.set_fault(MemoryKeychain::Op::Remove, "busy");
       },
       1, "L", "L", "nilvo: seed adoption: delete legacy: busy\n"},
  };
}

// The child half of SeedAdoptionStates. Its name keeps it out of normal runs, and without the
// variable it skips.
TEST_F(SecretsTest, DISABLED_ChildSeedAdoption) {
  const char* which = std::getenv("NILVO_TEST_SEED_CASE");
  if (which == nullptr) GTEST_SKIP();
  // at() throws on an index beyond the table, so a bad index cannot run as some other row.
  const auto c = seed_cases().at(static_cast<std::size_t>(std::atoi(which)));
  c.prepare(*keychain_);
  // Anything but 0 means that adoption already ran in this process, and the row would then check
  // nothing.
  ASSERT_EQ(seed_adoption_state(), 0);
  // Made before the adoption so that it catches the events reported there.
  runtime::EventRecorder recorder;
  adopt_legacy_seed("alice");
  EXPECT_EQ(recorder.text(), c.stderr_text) << c.name;
  EXPECT_EQ(seed_adoption_state(), c.state) << c.name;
  EXPECT_EQ(keychain_->peek("nilvo.id", "ed25519-seed"), c.legacy_after) << c.name;
  EXPECT_EQ(keychain_->peek("nilvo.id", kOwn), c.own_after) << c.name;
  if (c.state == 2) {
    // The tag client then refuses an absent seed instead of minting a new one.
    keychain_->clear_faults();
    // Reads work again and only writes fail, so the refusal below comes from the unfinished
    // adoption and not from a read error.
    keychain_->set_fault(MemoryKeychain::Op::Write, "x");
    auto guard = identity_migration_guard();
    if (!c.own_after) {
      ASSERT_FALSE(guard) << c.name;
      EXPECT_TRUE(guard.error().starts_with(
          "the identity-seed migration could not finish (the OS keychain did not answer), so an "
          "absent key cannot be told from an unreadable one. Refusing to mint a new identity"));
      // The prefix check leaves the end of the message open; the length pins it.
      EXPECT_EQ(guard.error().size(), 224u) << guard.error();
    }
  }
  // Later activations in this process skip the step, even for another account.
  keychain_->clear_faults();
  // A fresh legacy seed shows that the step is really skipped: a second adoption would move L2 to
  // bob.
  keychain_->put("nilvo.id", "ed25519-seed", "L2");
  adopt_legacy_seed("bob");
  EXPECT_EQ(seed_adoption_state(), c.state);
  EXPECT_EQ(keychain_->peek("nilvo.id", "ed25519-seed"), "L2");
}

TEST_F(SecretsTest, SeedAdoptionStates) {
  const auto cases = seed_cases();
  // The index travels in the environment, and a zero exit code means that all checks of the row
  // passed in the child.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(testing::run_child("SecretsTest.DISABLED_ChildSeedAdoption",
                                 {"NILVO_TEST_SEED_CASE=" + std::to_string(i)}),
              0)
        << cases[i].name;
  }
}

// A loader has three outcomes. No stored login clears the active account, an error leaves it as it
// was, and account details make their subject the active account.
TEST_F(SecretsTest, LoadSignedInAccount) {
  auto none = [] { return std::expected<std::optional<AccountDetails>, std::string>(std::nullopt); };
  set_active_account("someone");
  EXPECT_FALSE(load_signed_in_account(none).value().has_value());
  EXPECT_FALSE(active_account().has_value());

  set_active_account("someone");
  auto broken = [] {
    return std::expected<std::optional<AccountDetails>, std::string>(std::unexpected("stored token parse: x"));
  };
  // An unreadable login is not a sign-out, so "someone" stays active.
  EXPECT_EQ(load_signed_in_account(broken).error(), "stored token parse: x");
  EXPECT_EQ(active_account().value(), "someone");

  // The default loader reads the keychain item "nilvo.auth"/"tokens".
  EXPECT_FALSE(load_signed_in_account().value().has_value());
  keychain_->put("nilvo.auth", "tokens",
                 R"({"refresh_token":"r","subject":"sub-1","username":"ann","email":null,)"
                 R"("picture":null,"plan":"free","issuer":"i","client_id":"c"})");
  auto details = load_signed_in_account().value().value();
  EXPECT_EQ(details.subject, "sub-1");
  EXPECT_EQ(details.username.value(), "ann");
  EXPECT_FALSE(details.email.has_value());
  EXPECT_EQ(details.plan.value(), "free");
  // The subject is the account id, not the user name "ann".
  EXPECT_EQ(active_account().value(), "sub-1");
  keychain_->put("nilvo.auth", "tokens", "{oops");
  EXPECT_TRUE(load_signed_in_account().error().starts_with("stored token parse: "));
}

// The guard tells three cases apart: an error when the answer is unknown, an empty value when
// there is certainly no seed, and the seed itself. Mixing up the first two would let a new
// identity replace one that merely could not be read.
TEST_F(SecretsTest, TagIdentityKeychainItem) {
  EXPECT_EQ(identity_migration_guard().error(), "nilvotag identity needs a signed-in account");
  EXPECT_EQ(tag_identity_entry().error(), "nilvotag identity needs a signed-in account");
  set_active_account("alice");
  EXPECT_FALSE(identity_migration_guard().value().has_value());
  keychain_->put("nilvo.id", kOwn, "S");
  EXPECT_EQ(identity_migration_guard().value().value(), "S");
  ASSERT_TRUE(tag_identity_entry());
  ASSERT_TRUE(tag_identity_entry());  // absent counts as deleted
  keychain_->set_fault(MemoryKeychain::Op::Read, "r");
  EXPECT_EQ(identity_migration_guard().error(), "keychain read: r");
  keychain_->set_fault(MemoryKeychain::Op::Open, "o");
  EXPECT_EQ(identity_migration_guard().error(), "keychain open: o");
}

// ---- identity binding ----

const std::string kFingerprint(64, 'a');
const EphemeralKey kEph = [] {
  EphemeralKey k{};
  k.fill(0x5A);
  return k;
}();

IdentitySeed seed_of(std::uint8_t fill) {
  IdentitySeed s{};
  s.fill(fill);
  return s;
}

// The message is a 17-byte tag followed by room, fingerprint and key, each after a 4-byte
// big-endian length. The fixed part is 17 + 3 * 4 + 32 = 61 bytes; "t#ab" adds 4 and "ff" adds 2.
// The lengths stop bytes from moving between neighbouring fields without changing the message.
TEST(IdentityBinding, MessageLayout) {
  const auto msg = identity_binding_message("t#ab", "ff", kEph);
  ASSERT_EQ(msg.size(), 61u + 4 + 2);
  EXPECT_EQ(msg.substr(0, 17), "nilvo-id-binding1");
  // The length 8 is given because the literal starts with zero bytes, where a plain C string would
  // end.
  EXPECT_EQ(msg.substr(17, 8), std::string("\0\0\0\x04t#ab", 8));
  // The literal is split because a hex escape takes all hex digits that follow, and "ff" would
  // become part of it.
  EXPECT_EQ(msg.substr(25, 6), std::string("\0\0\0\x02" "ff", 6));
  EXPECT_EQ(msg.substr(31, 4), std::string("\0\0\0\x20", 4));
  EXPECT_EQ(msg.substr(35), std::string(32, '\x5A'));
}

TEST_F(SecretsTest, BindingSignsAndVerifies) {
  IdentityFields own;
  sign_identity_binding(own, "t#room", kFingerprint, kEph);  // no seed: nothing set
  EXPECT_TRUE(own.idk.empty() && own.idsig.empty());
  // Fields that are both empty count as an unsigned peer: verification succeeds but returns no
  // key.
  EXPECT_FALSE(verify_identity_binding(own, "t#room", kFingerprint, kEph).value().has_value());

  set_identity_seed(seed_of(9));
  // Only rooms that start with exactly "t#" are signed, so "t" is too short and "T#room" has the
  // wrong case.
  for (const char* room : {"ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", "t", "T#room", ""}) {
    IdentityFields f;
    sign_identity_binding(f, room, kFingerprint, kEph);
    EXPECT_TRUE(f.idk.empty()) << room;
  }
  // Not 64 hex digits once normalised: nothing is signed.
  for (const std::string& fp : {std::string("xyz"), std::string(63, 'a'), std::string(65, 'a'),
                                std::string(63, 'a') + "g", std::string(64, 'a') + ":a"}) {
    IdentityFields bad_fp;
    sign_identity_binding(bad_fp, "t#", fp, kEph);
    EXPECT_TRUE(bad_fp.idk.empty()) << fp;
  }

  // Upper case with ':' separators is signed in its normalised form.
  std::string shouting;
  // Thirty-two "AA" pairs joined by ':' normalise to 64 times 'a', which is kFingerprint, so the
  // check below can use that.
  for (int i = 0; i < 32; ++i) shouting += (i ? ":" : "") + std::string("AA");
  sign_identity_binding(own, "t#", shouting, kEph);
  // Base64 turns the 32 key bytes into 44 characters and the 64 signature bytes into 88.
  ASSERT_EQ(own.idk.size(), 44u);
  ASSERT_EQ(own.idsig.size(), 88u);
  EXPECT_EQ(verify_identity_binding(own, "t#", kFingerprint, kEph).value().value(), own.idk);
  // The peer side outside a tag room checks nothing.
  EXPECT_FALSE(verify_identity_binding(own, "ROOMCODE", kFingerprint, kEph).value().has_value());

  // Each kind of failure gives this same text. The escapes are a UTF-8 dash.
  const std::string invalid = "peer identity binding invalid \xE2\x80\x94 possible impersonation; aborting";
  EphemeralKey other_eph = kEph;
  other_eph[0] ^= 1;
  // Works on a copy, so a row differs from the valid binding only in its own change.
  auto tweak = [&](auto change) {
    IdentityFields f = own;
    change(f);
    return f;
  };
  const auto key_bytes = base64_decode(own.idk).value();
  const auto sig_bytes = base64_decode(own.idsig).value();
  // The rows start from the valid binding for "t#". An empty signature beside a key is an error,
  // unlike both fields empty. The small-order key is the encoding of the neutral point, a 1
  // followed by zeros.
  struct Case {
    const char* name;
    IdentityFields fields;
    std::string room, fp;
    EphemeralKey eph;
  } cases[] = {
      {"other room", own, "t#x", kFingerprint, kEph},
      {"other fingerprint", own, "t#", std::string(64, 'b'), kEph},
      {"other key", own, "t#", kFingerprint, other_eph},
      {"idk not base64", tweak([](auto& f) { f.idk = "!!!"; }), "t#", kFingerprint, kEph},
      {"idk 31 bytes", tweak([&](auto& f) { f.idk = base64_encode(ByteView(key_bytes).first(31)); }), "t#", kFingerprint, kEph},
      {"idk 33 bytes", tweak([&](auto& f) { auto b = key_bytes; b.push_back(0); f.idk = base64_encode(b); }), "t#", kFingerprint, kEph},
      {"idk off the curve", tweak([&](auto& f) { Bytes b(32, 0); b[0] = 2; f.idk = base64_encode(b); }), "t#", kFingerprint, kEph},
      {"idk small order", tweak([&](auto& f) { Bytes b(32, 0); b[0] = 1; f.idk = base64_encode(b); }), "t#", kFingerprint, kEph},
      {"idsig 63 bytes", tweak([&](auto& f) { f.idsig = base64_encode(ByteView(sig_bytes).first(63)); }), "t#", kFingerprint, kEph},
      {"idsig empty", tweak([](auto& f) { f.idsig.clear(); }), "t#", kFingerprint, kEph},
      {"S not canonical", tweak([&](auto& f) {
         // S + L verifies under a lax check but is not below the group order.
         static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
         // A signature is 32 bytes of R and then 32 bytes of S, low byte first, hence the
         // additions from index 32 on.
         auto b = sig_bytes;
         unsigned carry = 0;
         for (int i = 0; i < 32; ++i) {
           // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. S is below the group
           // order, so the total still fits in 32 bytes.
           const unsigned v = b[32 + i] + L[i] + carry;
           b[32 + i] = static_cast<std::uint8_t>(v);
           carry = v >> 8;
         }
         f.idsig = base64_encode(b);
       }), "t#", kFingerprint, kEph},
  };
  for (const auto& c : cases) {
    auto r = verify_identity_binding(c.fields, c.room, c.fp, c.eph);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), invalid) << c.name;
  }
}

// Signing and verifying need only the members idk and idsig, so any message struct that has them
// will do.
TEST_F(SecretsTest, BindingWorksOnAnyOfferType) {
  struct Offer {
    std::string sdp, idk, idsig;
  } offer{"x", "", ""};
  set_identity_seed(seed_of(3));
  sign_identity_binding(offer, "t#r", kFingerprint, kEph);
  EXPECT_EQ(verify_identity_binding(offer, "t#r", kFingerprint, kEph).value().value(), offer.idk);
  // The key is the RFC 8032 public key of the seed.
  unsigned char pk[32], sk[64];
  const auto seed = seed_of(3);
  // The secret key takes 64 bytes because libsodium stores the seed and the public key together in
  // it.
  crypto_sign_seed_keypair(pk, sk, seed.data());
  EXPECT_EQ(offer.idk, base64_encode(ByteView(pk, 32)));
}

}  // namespace
}  // namespace nilvo::core
