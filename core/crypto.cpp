/*
 * Wraps OpenSSL, and libsodium for XChaCha20-Poly1305, behind functions for random bytes, hashing,
 * key derivation, key agreement, signatures, AEADs and text encodings. Failures that a caller can
 * handle come back as a CryptoResult or false, while a failing random generator, SHA-256 or HMAC
 * ends the process through die, as those functions have no way to report an error. HKDF expansion
 * and PBKDF2 meet in run_kdf, and aead_seal and aead_open share aead_context. Small random
 * requests use a block kept per thread, and a Sha256 object carries its hash state from one update
 * to the next.
 */
#include "core/crypto.hpp"
#include "runtime/events.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace nilvo::core {
namespace {

// The unexpected value converts to a CryptoResult of whatever type the caller returns, so one
// helper serves them all.
std::unexpected<CryptoError> fail(std::string text) { return std::unexpected(CryptoError{std::move(text)}); }

// The pointer type picks the overload, so another OpenSSL type can be held in Ptr only once it has
// its own overload here.
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
template <class T>
using Ptr = std::unique_ptr<T, CtxFree>;

// Emits the event first, because abort ends the process without running destructors or exit
// handlers.
[[noreturn]] void die(const char* what) {
  runtime::emit("crypto", runtime::EventLevel::error, std::string("nilvo: fatal: ") + what);
  std::abort();
}

// OpenSSL is set up before main, without the teardown it would otherwise run at exit: threads
// of the process-wide blocking pool may still be hashing, sealing or drawing random bytes, or be
// ending, while the process exits. A teardown under them frees what they are using, and a
// thread that ends after it strands its random generator.
[[gnu::constructor]] void init_openssl_without_exit_teardown() {
  // OpenSSL registers its exit handler once, when it is first initialised, so this option has to
  // arrive before any other OpenSSL call.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

bool sodium_ready() {
  // The static runs sodium_init once, even when threads race to get here. It returns 1 when the
  // library was already set up, hence the test for >= 0 and not for 0.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// OpenSSL KDFs (HKDF, PBKDF2) through EVP_KDF.
CryptoResult<Bytes> run_kdf(const char* name, OSSL_PARAM* params, std::size_t length) {
  // Ptr frees both the algorithm and its context on every return below. The parameters are handed
  // over only at the derive call, so whatever they point to must live until then.
  Ptr<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, name, nullptr));
  if (!kdf) return fail(std::string("kdf: ") + name + " unavailable");
  Ptr<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return fail("kdf: out of memory");
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return fail(std::string("kdf: ") + name + " failed");
  }
  return out;
}

void* mutable_ptr(ByteView v) {
  // OSSL_PARAM takes non-const pointers for input octet strings; they are only read.
  static std::uint8_t empty = 0;
  // An empty view may hold a null pointer, which OpenSSL can take for a missing parameter. The
  // static byte gives it a real address and, paired with size 0, is not read.
  return v.empty() ? &empty : const_cast<std::uint8_t*>(v.data());
}

const EVP_CIPHER* cipher_of(Aead aead) {
  switch (aead) {
    case Aead::Aes128Gcm: return EVP_aes_128_gcm();
    case Aead::Aes256Gcm: return EVP_aes_256_gcm();
    case Aead::ChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// The EVP cipher calls take lengths as int, so a larger size would change value in the casts that
// follow.
bool int_fits(std::size_t n) { return n <= static_cast<std::size_t>(INT32_MAX); }

// Checks lengths and sets up an AEAD context for sealing (encrypt) or opening.
CryptoResult<Ptr<EVP_CIPHER_CTX>> aead_context(Aead aead, ByteView key, ByteView nonce,
                                               ByteView aad, std::size_t text_len, bool encrypt) {
  // OpenSSL gets the key and nonce below as bare pointers without lengths, so a short one would be
  // read past its end if it were not refused here.
  if (key.size() != aead_key_len(aead)) return fail("aead: invalid key length");
  if (nonce.size() != aead_nonce_len(aead)) return fail("aead: invalid nonce length");
  if (!int_fits(text_len) || !int_fits(aad.size())) return fail("aead: input too large");
  Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher comes first, then the nonce length, and only then the key and
  // nonce, because the nonce is read at the length set before it.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher_of(aead), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
    return fail("aead: init failed");
  }
  int len = 0;
  // Associated data goes in with a null output pointer and before any text; it is covered by the
  // tag but is not part of the output.
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return fail(encrypt ? "aead: seal failed" : "aead: authentication failed");
  }
  // When opening, nothing has been authenticated yet: aead_open still has to supply the tag and
  // finish.
  return ctx;
}

}  // namespace

// The view borrows the text's memory and must not outlive it.
ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string to_string(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// --- random, comparison, zeroing -------------------------------------------------------------

namespace {

// Small requests (a nonce, an id, a key) come from a per-thread block of the generator's output:
// one call of the generator serves many of them, where each call costs several microseconds of
// the generator's own bookkeeping. Every byte handed out is wiped from the block, and a forked
// child never reuses its parent's block.
constexpr std::size_t kRandomBlock = 512;
// A full block serves eight requests of this size, or 42 nonces of 12 bytes with 8 bytes left
// over.
constexpr std::size_t kRandomFromBlock = 64;

// The first `left` bytes are unused output and the rest are spent. A pid of 0 matches no running
// process, so a thread's first request goes through the reset in random_bytes. The destructor
// wipes what remains when the thread ends.
struct RandomBlock {
  std::array<std::uint8_t, kRandomBlock> bytes{};
  std::size_t left = 0;
  pid_t pid = 0;
  ~RandomBlock() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void fill_from_generator(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int count, so long requests go in pieces of at most 1 MiB.
    std::size_t n = std::min<std::size_t>(out.size() - done, 1 << 20);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) die("random generator failed");
    done += n;
  }
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  if (out.size() <= kRandomFromBlock) {
    thread_local RandomBlock block;
    const pid_t pid = ::getpid();
    // A fork copies the block, and parent and child would then hand out the same bytes. This test
    // has to come before `left` is looked at, so that a child starts with an empty block.
    if (block.pid != pid) {
      OPENSSL_cleanse(block.bytes.data(), block.bytes.size());
      block.left = 0;
      block.pid = pid;
    }
    // A remainder that is too small is overwritten, not joined to new bytes: with 10 left and 32
    // wanted, the block is refilled to 512 and the request leaves 480.
    if (block.left < out.size()) {
      fill_from_generator(block.bytes);
      block.left = block.bytes.size();
    }
    // Bytes are taken from the end of the unused part. With 512 left, a request for 32 copies
    // bytes 480 to 511, wipes them and sets `left` to 480, so no byte is handed out twice.
    std::uint8_t* from = block.bytes.data() + block.left - out.size();
    std::memcpy(out.data(), from, out.size());
    OPENSSL_cleanse(from, out.size());
    block.left -= out.size();
    return;
  }
  fill_from_generator(out);
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  random_bytes(std::span<std::uint8_t>(b));
  return b;
}

bool constant_time_equal(ByteView a, ByteView b) {
  // Unequal lengths return at once, so only the contents are compared in constant time, not the
  // length.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_zero(void* data, std::size_t len) {
  // Unlike a plain memset, OPENSSL_cleanse is not dropped by the optimiser when the memory is not
  // read again.
  if (data != nullptr && len != 0) OPENSSL_cleanse(data, len);
}

// --- SHA-256 ---------------------------------------------------------------------------------

Sha256Digest sha256(ByteView data) {
  Sha256Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) {
    die("sha256 failed");
  }
  return d;
}

Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

// Keeps the OpenSSL context out of the class itself. init serves both the constructor and finish,
// and its null check lets update and finish use the context without one.
struct Sha256::Impl {
  Ptr<EVP_MD_CTX> ctx{EVP_MD_CTX_new()};
  void init() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) die("sha256 init failed");
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->init(); }
// Defined here and not inline because Impl is a complete type only from this point. After a move
// the source has no Impl, so it may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
  // Pieces hash as if joined: "ab" and then "c" give the digest of "abc". An empty piece changes
  // nothing and is skipped.
  if (!data.empty() && EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) {
    die("sha256 update failed");
  }
}

void Sha256::update(std::string_view data) { update(as_bytes(data)); }

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), d.data(), &len) != 1) die("sha256 final failed");
  // A finished context takes no more data until it is initialised again. Doing it here lets the
  // same object start on a new message at once.
  impl_->init();
  return d;
}

// --- HMAC, HKDF, PBKDF2 ----------------------------------------------------------------------

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Ptr<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) die("hmac unavailable");
  Ptr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac.get()));
  char digest[] = "SHA256";
  // A length of 0 tells OpenSSL to measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  static const std::uint8_t zero = 0;
  Sha256Digest out{};
  std::size_t len = 0;
  // A null key means to EVP_MAC_init that no key is being given, so an empty key needs a real
  // address together with length 0.
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &zero : key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
    die("hmac-sha256 failed");
  }
  return out;
}

Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  Sha256Digest zero_salt{};
  // HKDF defines a missing salt as 32 zero bytes. HMAC pads short keys with zeros, so an empty key
  // would give the same result.
  return hmac_sha256(salt.empty() ? ByteView(zero_salt) : salt, ikm);
}

CryptoResult<Bytes> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length) {
  // The expansion numbers its 32-byte blocks with a single byte starting at 1, which caps the
  // output at 255 * 32 = 8160 bytes.
  if (length == 0 || length > 255 * 32) return fail("hkdf: invalid output length");
  char digest[] = "SHA256";
  // The key passed in is already the result of an extract step; the default mode would extract a
  // second time and give different output.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  // The entries hold pointers to `digest`, `mode` and the caller's bytes, not copies, so all of
  // them must stay alive until run_kdf returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_ptr(prk), prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_ptr(info), info.size()),
      OSSL_PARAM_construct_end()};
  return run_kdf("HKDF", params, length);
}

CryptoResult<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  Sha256Digest prk = hkdf_sha256_extract(salt, ikm);
  auto out = hkdf_sha256_expand(prk, info, length);
  // Runs whether or not the expansion succeeded, so the intermediate key is not left on the stack.
  // Wiping the returned bytes is up to the caller.
  secure_zero(prk);
  return out;
}

CryptoResult<Bytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                       std::size_t length) {
  // Only zero is refused, so choosing a count high enough for the password is left to the caller.
  if (iterations == 0 || length == 0) return fail("pbkdf2: invalid parameters");
  char digest[] = "SHA256";
  int no_checks = 1;  // 1: no SP 800-132 lower bounds (short salts, few iterations allowed)
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, mutable_ptr(password),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_ptr(salt), salt.size()),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &no_checks),
      OSSL_PARAM_construct_end()};
  return run_kdf("PBKDF2", params, length);
}

// --- X25519 ----------------------------------------------------------------------------------

X25519KeyPair x25519_generate() {
  X25519KeyPair kp;
  // Any 32 bytes make a valid secret. X25519 fixes certain bits when it uses the key, so the
  // stored secret stays exactly as drawn.
  random_bytes(std::span<std::uint8_t>(kp.secret));
  auto pub = x25519_public_from_secret(kp.secret);
  if (!pub) die("x25519 keygen failed");
  kp.public_key = *pub;
  return kp;
}

CryptoResult<X25519Key> x25519_public_from_secret(const X25519Key& secret) {
  Ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return fail("x25519: invalid private key");
  X25519Key pub{};
  // `len` carries the buffer size in and the number of bytes written out, hence the comparison
  // after the call.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return fail("x25519: public key failed");
  }
  return pub;
}

CryptoResult<X25519Key> x25519_derive(const X25519Key& secret, const X25519Key& peer_public) {
  Ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Ptr<EVP_PKEY> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!key || !peer) return fail("x25519: invalid key");
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  X25519Key shared{};
  std::size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return fail("x25519: key agreement failed");
  }
  X25519Key zero{};
  // A peer key of small order gives an all-zero result whatever our secret is, so it is refused,
  // with the same text as any other failed agreement. The comparison takes constant time because
  // the value is secret.
  if (constant_time_equal(shared, zero)) return fail("x25519: key agreement failed");
  return shared;
}

// --- Ed25519 ---------------------------------------------------------------------------------

namespace {
// The result is null when OpenSSL refuses the seed; both callers test for that before they use it.
Ptr<EVP_PKEY> ed25519_key(const Ed25519Seed& seed) {
  return Ptr<EVP_PKEY>(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}
}  // namespace

CryptoResult<Ed25519PublicKey> ed25519_public_from_seed(const Ed25519Seed& seed) {
  auto key = ed25519_key(seed);
  Ed25519PublicKey pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1) {
    return fail("ed25519: invalid seed");
  }
  return pub;
}

CryptoResult<Ed25519Signature> ed25519_sign(const Ed25519Seed& seed, ByteView message) {
  auto key = ed25519_key(seed);
  if (!key) return fail("ed25519: invalid seed");
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  static const std::uint8_t empty = 0;
  // The digest argument is null because Ed25519 does its own hashing. It also needs the whole
  // message in a single call, so there is no streaming form as with Sha256.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.empty() ? &empty : message.data(),
                     message.size()) != 1) {
    return fail("ed25519: signing failed");
  }
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  // A wrong size, an unusable key and a signature that does not match all give false, so a caller
  // cannot tell them apart.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  static const std::uint8_t empty = 0;
  // The verify call may return 0 or a negative value on failure, so only a result of exactly 1
  // counts as valid.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          message.empty() ? &empty : message.data(), message.size()) == 1;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message,
                    const Ed25519Signature& signature) {
  // The explicit views pick the overload above; with the arrays passed as they are, this function
  // would call itself.
  return ed25519_verify(ByteView(public_key), message, ByteView(signature));
}

// --- AEADs -----------------------------------------------------------------------------------

std::size_t aead_key_len(Aead aead) { return aead == Aead::Aes128Gcm ? 16 : 32; }
// The three ciphers take the same nonce length, so the argument is not looked at.
std::size_t aead_nonce_len(Aead) { return 12; }

// Returns the ciphertext followed by the tag, which is the layout aead_open expects. A repeated
// nonce goes unnoticed here: the caller must never use one twice with the same key, or the
// protection of both messages is lost.
CryptoResult<Bytes> aead_seal(Aead aead, ByteView key, ByteView nonce, ByteView aad,
                              ByteView plaintext) {
  auto ctx = aead_context(aead, key, nonce, aad, plaintext.size(), true);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  Bytes out(plaintext.size() + kAeadTagLen);
  int len = 0;
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx->get(), out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return fail("aead: seal failed");
    }
    total = len;
  }
  // The final step adds no text for these ciphers but completes the tag, which can be read only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx->get(), out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagLen,
                          out.data() + plaintext.size()) != 1) {
    return fail("aead: seal failed");
  }
  return out;
}

CryptoResult<Bytes> aead_open(Aead aead, ByteView key, ByteView nonce, ByteView aad,
                              ByteView ciphertext_and_tag) {
  // Has to come before the subtraction, which would wrap to a huge length on shorter input. Input
  // of exactly the tag length is valid and opens to empty text.
  if (ciphertext_and_tag.size() < kAeadTagLen) return fail("aead: ciphertext too short");
  const std::size_t ct_len = ciphertext_and_tag.size() - kAeadTagLen;
  auto ctx = aead_context(aead, key, nonce, aad, ct_len, false);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  Bytes out(ct_len);
  int len = 0;
  int total = 0;
  // The control call takes a non-const pointer, so it gets a copy of the tag and not the caller's
  // bytes.
  std::uint8_t tag[kAeadTagLen];
  std::memcpy(tag, ciphertext_and_tag.data() + ct_len, kAeadTagLen);
  if (ct_len > 0) {
    if (EVP_DecryptUpdate(ctx->get(), out.data(), &len, ciphertext_and_tag.data(),
                          static_cast<int>(ct_len)) != 1) {
      return fail("aead: authentication failed");
    }
    total = len;
  }
  // Decrypted text is already in `out` but unproven until the final step compares the tag, which
  // must be set first. On a mismatch the text is wiped and only the error leaves the function.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), out.data() + total, &len) != 1) {
    secure_zero(out);
    return fail("aead: authentication failed");
  }
  return out;
}

CryptoResult<Bytes> xchacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad,
                                           ByteView plaintext) {
  if (!sodium_ready()) return fail("aead: libsodium unavailable");
  if (key.size() != kXChaChaKeyLen) return fail("aead: invalid key length");
  if (nonce.size() != kXChaChaNonceLen) return fail("aead: invalid nonce length");
  Bytes out(plaintext.size() + kAeadTagLen);
  unsigned long long len = 0;
  // The null argument is a secret nonce that libsodium's interface has but this construction does
  // not use. The tag is written straight after the ciphertext, as in aead_seal.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(),
                                                 plaintext.size(), aad.data(), aad.size(), nullptr,
                                                 nonce.data(), key.data()) != 0) {
    return fail("aead: seal failed");
  }
  out.resize(len);
  return out;
}

CryptoResult<Bytes> xchacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad,
                                           ByteView ciphertext_and_tag) {
  if (!sodium_ready()) return fail("aead: libsodium unavailable");
  if (key.size() != kXChaChaKeyLen) return fail("aead: invalid key length");
  if (nonce.size() != kXChaChaNonceLen) return fail("aead: invalid nonce length");
  // Keeps the subtraction below from wrapping.
  if (ciphertext_and_tag.size() < kAeadTagLen) return fail("aead: ciphertext too short");
  Bytes out(ciphertext_and_tag.size() - kAeadTagLen);
  unsigned long long len = 0;
  // libsodium takes ciphertext and tag as one buffer and checks the tag itself, so there is no
  // separate tag step as in aead_open. The null argument is again the unused secret nonce.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr,
                                                 ciphertext_and_tag.data(),
                                                 ciphertext_and_tag.size(), aad.data(), aad.size(),
                                                 nonce.data(), key.data()) != 0) {
    return fail("aead: authentication failed");
  }
  out.resize(len);
  return out;
}

// --- hex and base64 --------------------------------------------------------------------------

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Returns -1 for anything that is not a digit, which cannot be mistaken for a value from 0 to 15.
int hex_digit(char c, bool allow_upper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (allow_upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

CryptoResult<Bytes> hex_decode_impl(std::string_view text, bool allow_upper) {
  if (text.size() % 2 != 0) return fail("hex: odd length");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(text[2 * i], allow_upper);
    int lo = hex_digit(text[2 * i + 1], allow_upper);
    if (hi < 0 || lo < 0) return fail("hex: invalid character");
    // For "4f", hi is 4 and lo is 15, which gives 0x4f.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from kB64 only in the characters for 62 and 63, which in this form need no escaping in a
// URL.
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64_encode(ByteView in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 5 bytes reserve 8 characters, also when no padding is
  // written.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, read out as four groups of six from the top.
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  // A single byte gives two characters, the second with four zero bits at its end: 0x4d splits
  // into 19 and 16, which is "TQ", or "TQ==" with padding.
  if (rest == 1) {
    std::uint32_t v = in[i] << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

int b64_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // Only the chosen alphabet's own two characters are accepted, so "+" fails in the URL form and
  // "-" in the standard one.
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Strict decoding. `padded`: input length must be a multiple of 4 with "=" padding;
// otherwise no "=" at all.
CryptoResult<Bytes> b64_decode(std::string_view text, bool url, bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return fail("base64: invalid length");
    // At most two "=" are taken off. A third stays in the data and is refused below as an invalid
    // character.
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  // One character left over carries only six bits, too few for a byte.
  if (data_len % 4 == 1) return fail("base64: invalid length");
  Bytes out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = b64_value(text[i], url);
    if (v < 0) return fail("base64: invalid character");
    // Old bits are never cleared: they shift out at the top, and the mask 0xff below hides those
    // already written. Only the low `bits` bits are still waiting. For "TQ", 19 * 64 + 16 = 1232
    // holds 12 bits; 1232 >> 4 writes 0x4d and four bits remain.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xff));
    }
  }
  // The bits left over must be zero, as the encoder writes them. "TR" would otherwise decode to
  // the same byte as "TQ", and one value would have several spellings.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("base64: non-canonical trailing bits");
  if (padded && text.size() - data_len != (4 - data_len % 4) % 4) return fail("base64: invalid padding");
  return out;
}
}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

CryptoResult<Bytes> hex_decode(std::string_view text) { return hex_decode_impl(text, true); }
// Takes lower case only, so each byte string has exactly one accepted text, the one hex_encode
// writes.
CryptoResult<Bytes> hex_decode_lower(std::string_view text) { return hex_decode_impl(text, false); }

std::string base64_encode(ByteView bytes) { return b64_encode(bytes, kB64, true); }
CryptoResult<Bytes> base64_decode(std::string_view text) { return b64_decode(text, false, true); }
std::string base64url_encode(ByteView bytes) { return b64_encode(bytes, kB64Url, false); }
// Accepts no "=" at all, matching base64url_encode, which writes none.
CryptoResult<Bytes> base64url_decode(std::string_view text) { return b64_decode(text, true, false); }

}  // namespace nilvo::core
