/*
 * Holds the crypto wrappers to published test vectors and to the refusals their callers depend on.
 * Most tests decode hex inputs with the helpers below, run one primitive, compare its output as
 * hex, and then damage an input to see it rejected. The random generator has no vectors, so it is
 * tested by behaviour instead: no repeats, independent output after a fork, and a clean process
 * exit while a thread is still drawing. The last test covers the hex and base64 codecs, whose hex
 * half the other tests use for their own inputs and results.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

namespace nilvo::core {
namespace {

// A malformed literal is reported here and then becomes empty bytes, so the calling test goes on.
// ASSERT cannot be used because it returns without a value, which a function returning Bytes does
// not allow.
Bytes hex(std::string_view h) {
  auto r = hex_decode(h);
  EXPECT_TRUE(r.has_value()) << h;
  return r.value_or(Bytes{});
}
// Starts from zeros and copies no more than both sides hold, so a literal of the wrong length is
// reported as a mismatch without reading or writing out of bounds.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  Bytes b = hex(h);
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}
std::string hx(ByteView b) { return hex_encode(b); }

// Shared plaintext of the two ChaCha20-Poly1305 vectors. The expected ciphertexts depend on each
// byte of it, so it cannot be reworded.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

TEST(Crypto, Sha256OneShotAndIncremental) {
  EXPECT_EQ(hx(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hx(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  // Splitting "abc" around an empty update must give the one-shot digest: chunk borders leave no
  // trace in the hash.
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.finish(), sha256("abc"));
  h.update("abc");  // finish() resets
  EXPECT_EQ(h.finish(), sha256("abc"));
}

// RFC 4231 test cases 1 and 2.
TEST(Crypto, HmacSha256Rfc4231) {
  Bytes key1(20, 0x0b);
  EXPECT_EQ(hx(hmac_sha256(key1, as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hx(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// RFC 5869 test cases 1 and 3.
TEST(Crypto, HkdfRfc5869) {
  Bytes ikm(22, 0x0b);
  Bytes salt = hex("000102030405060708090a0b0c");
  Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
  // Extract and expand are checked separately first, then hkdf_sha256 as the two in one call. The
  // second vector passes an empty salt and empty info, so both must be accepted as input and not
  // refused.
  auto prk = hkdf_sha256_extract(salt, ikm);
  EXPECT_EQ(hx(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  auto okm = hkdf_sha256_expand(prk, info, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hx(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto okm3 = hkdf_sha256({}, ikm, {}, 42);
  ASSERT_TRUE(okm3);
  EXPECT_EQ(hx(hkdf_sha256_extract({}, ikm)),
            "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  EXPECT_EQ(hx(*okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // HKDF numbers its output blocks with a single byte, so 255 blocks of 32 bytes, 8160 in all, is
  // the longest output. One byte more has to fail, and exactly 8160 has to work.
  EXPECT_FALSE(hkdf_sha256_expand(prk, info, 255 * 32 + 1));
  EXPECT_TRUE(hkdf_sha256_expand(prk, info, 255 * 32));
}

TEST(Crypto, Pbkdf2Sha256Vectors) {
  // Password, salt and output length stay the same, so the rows differ by iteration count alone. A
  // count of zero is refused further down.
  struct Case {
    std::uint32_t iterations;
    const char* dk;
  } cases[] = {
      {1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (const auto& c : cases) {
    auto dk = pbkdf2_hmac_sha256(as_bytes("password"), as_bytes("salt"), c.iterations, 32);
    ASSERT_TRUE(dk) << dk.error().text;
    EXPECT_EQ(hx(*dk), c.dk) << c.iterations;
  }
  EXPECT_FALSE(pbkdf2_hmac_sha256(as_bytes("p"), as_bytes("s"), 0, 32));
}

// RFC 7748 section 6.1.
TEST(Crypto, X25519Rfc7748) {
  auto alice = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_from_secret(alice);
  auto bob_pub = x25519_public_from_secret(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(hx(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hx(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key, and both must reach the same
  // shared value. Comparing with the vector as well catches an error that both directions would
  // share.
  auto k1 = x25519_derive(alice, *bob_pub);
  auto k2 = x25519_derive(bob, *alice_pub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hx(*k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*k1, *k2);
  // A low-order peer point gives an all-zero secret, which is refused.
  X25519Key zero{};
  EXPECT_FALSE(x25519_derive(alice, zero));
  // A generated pair has no expected value, so the check is that its public half can be derived
  // again from its secret half.
  auto kp = x25519_generate();
  EXPECT_EQ(*x25519_public_from_secret(kp.secret), kp.public_key);
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Crypto, Ed25519Rfc8032) {
  // All four fields are hex, the message too: "72" stands for one byte, and the empty string for
  // an empty message.
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto seed = arr<32>(c.seed);
    Bytes msg = hex(c.msg);
    auto pub = ed25519_public_from_seed(seed);
    ASSERT_TRUE(pub);
    EXPECT_EQ(hx(*pub), c.pub);
    auto sig = ed25519_sign(seed, msg);
    ASSERT_TRUE(sig);
    EXPECT_EQ(hx(*sig), c.sig);
    EXPECT_TRUE(ed25519_verify(*pub, msg, *sig));
    auto bad = *sig;
    // One flipped bit inside the 64-byte signature is enough to make it invalid.
    bad[5] ^= 1;
    EXPECT_FALSE(ed25519_verify(*pub, msg, bad));
    Bytes other = msg;
    // Appending a zero byte makes a different message, so the length counts even when the added
    // byte is zero.
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify(*pub, other, *sig));
  }
  // Views of the wrong length give a plain false; verification has to check sizes before it reads
  // a key or signature.
  EXPECT_FALSE(ed25519_verify(ByteView(), ByteView(), ByteView()));
}

// RFC 8439 section 2.8.2.
TEST(Crypto, ChaCha20Poly1305Rfc8439) {
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = hex("070000004041424344454647");
  Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
      "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
      "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  // The sealed form is the ciphertext followed directly by the 16-byte tag, which is the last line
  // of `want`. Opening takes the same joined buffer, so callers do not carry the tag separately.
  auto sealed = aead_seal(Aead::ChaCha20Poly1305, key, nonce, aad, as_bytes(kSunscreen));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hx(*sealed), want);
  auto opened = aead_open(Aead::ChaCha20Poly1305, key, nonce, aad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_string(*opened), kSunscreen);
}

// draft-irtf-cfrg-xchacha-03 appendix A.3.1.
TEST(Crypto, XChaCha20Poly1305DraftVector) {
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // 24 bytes, twice the 12 of the plain variant. The two are not interchangeable: a 12-byte view
  // of this nonce is refused at the end of the test.
  Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string want =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda"
      "7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b23835"
      "65d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  auto sealed = xchacha20poly1305_seal(key, nonce, aad, as_bytes(kSunscreen));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hx(*sealed), want);
  auto opened = xchacha20poly1305_open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_string(*opened), kSunscreen);
  // Any change to ciphertext, tag, aad or nonce is refused.
  Bytes tampered = *sealed;
  // The last byte belongs to the tag, so the ciphertext itself is intact here and the open must
  // still fail.
  tampered.back() ^= 0x80;
  EXPECT_EQ(xchacha20poly1305_open(key, nonce, aad, tampered).error().text,
            "aead: authentication failed");
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, {}, *sealed));
  // 15 bytes are fewer than the tag alone, so this has to be refused before a ciphertext length is
  // worked out by subtracting 16.
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, aad, ByteView(sealed->data(), 15)));
  EXPECT_FALSE(xchacha20poly1305_seal(key, ByteView(nonce.data(), 12), aad, {}));
}

// The Galois/Counter Mode test cases 1, 2, 13 and 14 (zero key, zero IV).
TEST(Crypto, AesGcmNistVectors) {
  // With no plaintext the output is just the 16-byte tag, 32 hex digits. With 16 bytes of
  // plaintext it is 32 bytes, ciphertext first and tag after it.
  struct Case {
    Aead aead;
    std::size_t key_len;
    std::size_t pt_len;
    const char* want;
  } cases[] = {
      {Aead::Aes128Gcm, 16, 0, "58e2fccefa7e3061367f1d57a4e7455a"},
      {Aead::Aes128Gcm, 16, 16, "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {Aead::Aes256Gcm, 32, 0, "530f8afbc74536b9a963b4f1c4cb738b"},
      {Aead::Aes256Gcm, 32, 16, "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const auto& c : cases) {
    Bytes key(c.key_len, 0), nonce(12, 0), pt(c.pt_len, 0);
    auto sealed = aead_seal(c.aead, key, nonce, {}, pt);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hx(*sealed), c.want);
    auto opened = aead_open(c.aead, key, nonce, {}, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);
    Bytes bad = *sealed;
    // Byte 0 is part of the tag in the rows with empty plaintext and part of the ciphertext in the
    // others, so the same flip covers both kinds of damage.
    bad[0] ^= 1;
    EXPECT_FALSE(aead_open(c.aead, key, nonce, {}, bad));
  }
  // The key length has to match the chosen cipher: 32 bytes are refused for AES-128 and not cut
  // down to 16.
  EXPECT_FALSE(aead_seal(Aead::Aes128Gcm, Bytes(32, 0), Bytes(12, 0), {}, {}));
}

TEST(Crypto, RandomCompareZero) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  EXPECT_NE(a, b);
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  // Unequal lengths compare as false even though the first 31 bytes agree, while two empty views
  // are equal.
  EXPECT_FALSE(constant_time_equal(a, ByteView(a.data(), 31)));
  EXPECT_TRUE(constant_time_equal(ByteView(), ByteView()));
  // Wiping clears the contents and keeps the size, so the buffer is compared with 32 zero bytes
  // and not with an empty one.
  secure_zero(a);
  EXPECT_EQ(a, Bytes(32, 0));
}

// Small draws come from a block of the generator's output: no two draws share bytes, and a forked
// child draws bytes of its own, not the rest of its parent's block.
TEST(Crypto, SmallRandomDrawsNeverRepeatAcrossDrawsOrAFork) {
  // These draws also matter for the fork below: they make sure the generator has already been
  // used, so that the child inherits a copy of its state.
  std::set<Bytes> seen;
  for (int i = 0; i < 2000; ++i) EXPECT_TRUE(seen.insert(random_bytes(16)).second);
  int fds[2];
  // Created before the fork so that both processes hold the pipe.
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto b = random_bytes(16);
    // The child reports through its exit status, because a gtest failure recorded in its copy of
    // memory would not reach the parent. It leaves with _exit, which skips the exit handlers and
    // buffered output inherited from the parent.
    const bool wrote = ::write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size());
    ::_exit(wrote ? 0 : 1);
  }
  // Drawn after the fork, from the same inherited state as the child's bytes. If the state were
  // simply carried over, both would get the same 16 bytes and the final comparison would fail.
  const auto mine = random_bytes(16);
  Bytes theirs(16);
  EXPECT_EQ(::read(fds[0], theirs.data(), theirs.size()), 16);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(mine, theirs);
}

// The process exits while another thread is still drawing random bytes: the exit does not tear
// the generator down under it (random_bytes ends the process when the generator fails).
TEST(CryptoDeathTest, ExitWhileAnotherThreadDrawsRandomBytes) {
  // The threadsafe style starts the test binary anew for the child instead of only forking, so the
  // child does not inherit threads or locks in an unknown state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process that must end with status 0. A crash during teardown, or
  // the alarm signal after 30 seconds, ends it by a signal instead and fails the test.
  EXPECT_EXIT(
      {
        ::alarm(30);  // a teardown under the thread can hang the exit: end the child then
        std::atomic<bool> drew{false};
        std::thread([&drew] {
          std::array<std::uint8_t, 32> b{};
          for (;;) {
            random_bytes(b);
            // Set after a completed draw, so the main thread calls exit while the generator is
            // already in use. `drew` lives on the main thread's stack, but std::exit does not
            // unwind it, so the detached thread's reference stays valid.
            drew.store(true);
          }
        }).detach();
        while (!drew.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Crypto, HexAndBase64) {
  EXPECT_EQ(hex_encode(as_bytes("\x01\xab\xff")), "01abff");
  // hex_decode takes either case, while hex_decode_lower refuses the same text for its capitals.
  // An odd digit count is an error too, as "abc" shows.
  EXPECT_EQ(*hex_decode("01ABff"), hex("01abff"));
  EXPECT_FALSE(hex_decode_lower("01ABff"));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));

  // RFC 4648 section 10.
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  // Matched with `plain` by index; lengths 0 to 6 go through each padding case twice.
  const char* b64[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(base64_encode(as_bytes(plain[i])), b64[i]);
    auto d = base64_decode(b64[i]);
    ASSERT_TRUE(d) << b64[i];
    EXPECT_EQ(to_string(*d), plain[i]);
  }
  // Decoding is strict, so that each value has one accepted spelling. "Zh==" would decode to "f"
  // like "Zg==", but 'h' is 33, binary 100001, and its low four bits are left over and not zero.
  // The others have missing, misplaced or inner padding, a line break, or letters of the URL
  // alphabet.
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Zm9v\n", "Zm=v", "Z===", "Zg==Zg==", "-_8="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // Picked to reach the symbols in which the alphabets differ: the bits of fb ff split into 62, 63
  // and 60, giving "+/8" in the standard alphabet and "-_8" in the URL one, which also refuses
  // padding.
  Bytes bin = hex("fbff");
  EXPECT_EQ(base64_encode(bin), "+/8=");
  EXPECT_EQ(base64url_encode(bin), "-_8");
  EXPECT_EQ(*base64url_decode("-_8"), bin);
  EXPECT_FALSE(base64url_decode("-_8="));
}

}  // namespace
}  // namespace nilvo::core
