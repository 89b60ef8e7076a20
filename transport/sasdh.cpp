/*
 * Derives the 8-digit codes that two ends compare to confirm a key exchange, and handles the
 * certificate fingerprint texts. Each end makes a key pair, can commit to its public key before
 * showing it, checks the peer's commitment, then runs the agreement and hashes context, strings,
 * keys and secret into one code. Each SAS hash starts with its own label, frames the fields after
 * it and sorts each pair, so both ends get the same digits whichever of them is `a`. A private key
 * is wiped when it is moved from, used or dropped.
 */
#include "transport/sasdh.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <utility>

#include "core/crypto.hpp"

namespace nilvo::transport {

namespace {

// Only a view: the string must outlive every use of the result.
core::ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The length prefix keeps neighbouring fields apart: without it "ab","c" and "a","bc" would hash
// alike. A 300-byte field (0x012C) is preceded by 00 00 01 2C.
void put_framed(core::Sha256& h, core::ByteView field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  const std::array<std::uint8_t, 4> len = {
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  h.update(core::ByteView(len));
  h.update(field);
}

// (lower, higher): unsigned byte order, a proper prefix first; when equal, `a` first.
std::pair<core::ByteView, core::ByteView> ordered(core::ByteView a, core::ByteView b) {
  if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end())) return {b, a};
  return {a, b};
}

bool fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    // An error or an interruption ends the loop early; RAND_bytes below then refills the whole
    // buffer, not just the rest.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == out.size()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// Label, context and the ordered pair of strings: the common opening of both SAS codes.
void put_context_and_pair(core::Sha256& h, std::string_view label, std::string_view context,
                          std::string_view a, std::string_view b) {
  h.update(label);
  put_framed(h, bytes_of(context));
  auto [lo, hi] = ordered(bytes_of(a), bytes_of(b));
  put_framed(h, lo);
  put_framed(h, hi);
}

}  // namespace

// Moving an array copies it, so the source has to be wiped for only one live key to remain.
SasPrivateKey::SasPrivateKey(SasPrivateKey&& o) noexcept : bytes_(o.bytes_), live_(o.live_) {
  o.wipe();
}

SasPrivateKey& SasPrivateKey::operator=(SasPrivateKey&& o) noexcept {
  // Without this test a self-move would wipe the only copy.
  if (this != &o) {
    bytes_ = o.bytes_;
    live_ = o.live_;
    o.wipe();
  }
  return *this;
}

SasPrivateKey::~SasPrivateKey() { wipe(); }

void SasPrivateKey::wipe() {
  core::secure_zero(bytes_);
  live_ = false;
}

std::expected<SasKeyPair, std::string> sas_x25519_keygen() {
  std::array<std::uint8_t, 32> secret{};
  if (!fill_random(secret)) return std::unexpected(std::string("sas x25519: keygen failed"));
  SasKeyPair pair;
  pair.private_key = SasPrivateKey(secret);
  // The pair holds its own copy by now, so this one goes before any of the returns below.
  core::secure_zero(secret);
  auto pub = core::x25519_public_from_secret(pair.private_key.bytes());
  if (!pub) return std::unexpected(std::string("sas x25519: public-key derivation failed"));
  if (pub->size() != 32)
    return std::unexpected(std::string("sas x25519: unexpected public-key length"));
  pair.public_key = *pub;
  return pair;
}

std::expected<SasKey, std::string> sas_x25519_agree(SasPrivateKey&& private_key,
                                                   const SasKey& peer_public) {
  // Moving into a local empties the caller's object first, so the early returns use the key up
  // too. A second call with the same object stops at valid().
  SasPrivateKey key = std::move(private_key);
  if (!key.valid())
    return std::unexpected(std::string("sas x25519: agreement failed (bad peer key)"));
  auto shared = core::x25519_derive(key.bytes(), peer_public);
  key.wipe();
  if (!shared) return std::unexpected(std::string("sas x25519: agreement failed (bad peer key)"));
  return *shared;
}

SasKey sas_commitment(std::string_view data, const SasKey& public_key) {
  core::Sha256 h;
  h.update(kSasCommitLabel);
  put_framed(h, bytes_of(data));
  put_framed(h, core::ByteView(public_key));
  return h.finish();
}

bool check_sas_commitment(const SasKey& commitment, std::string_view data,
                          const SasKey& public_key) {
  const SasKey expected = sas_commitment(data, public_key);
  std::uint8_t diff = 0;
  // Differences are gathered over the full length with no early exit, so the time taken does not
  // tell where the first mismatch is.
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<std::uint8_t>(expected[i] ^ commitment[i]);
  return diff == 0;
}

// If the first 8 bytes are 00 00 00 00 05 F5 E1 07, n is 100000007, the remainder is 7 and the
// text is "00000007". Filling from the right keeps the leading zeros.
std::string sas_digits(std::span<const std::uint8_t, 32> digest) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | digest[i];
  n %= 100000000ull;
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  return out;
}

std::string sas_code(std::string_view context, std::string_view a, std::string_view b,
                     const SasKey& key_a, const SasKey& key_b, const SasKey& shared_secret) {
  core::Sha256 h;
  put_context_and_pair(h, kSasLabel, context, a, b);
  // The keys get their own sort, independent of which string came first above.
  auto [klo, khi] = ordered(core::ByteView(key_a), core::ByteView(key_b));
  put_framed(h, klo);
  put_framed(h, khi);
  put_framed(h, core::ByteView(shared_secret));
  const auto digest = h.finish();
  return sas_digits(digest);
}

std::string lan_sas_code_from_material(const SasMaterial& material, std::string_view context,
                                       std::string_view a, std::string_view b) {
  core::Sha256 h;
  put_context_and_pair(h, kLanSasLabel, context, a, b);
  // The exported material stands where sas_code puts the keys and the shared secret.
  put_framed(h, core::ByteView(material));
  const auto digest = h.finish();
  return sas_digits(digest);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return core::hex_encode(core::sha256(bytes));
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(bytes_of(bytes)); }

std::expected<std::string, std::string> parse_fingerprint(std::string_view text) {
  const auto bad = [] {
    return std::unexpected(std::string("invalid fingerprint: need 64 lowercase hex chars"));
  };
  if (text.empty()) return bad();
  // Filled in place: GCC 12 at -O2 takes the move of a grown string for a copy out of its
  // short buffer (-Warray-bounds).
  std::string out(64, '\0');
  std::size_t n = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':') continue;
    // A 65th character that is not a separator fails here, before it could be written past the
    // end.
    if (n == out.size()) return bad();
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    out[n++] = c;
  }
  if (n != out.size()) return bad();
  for (char c : out)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return bad();
  return out;
}

}  // namespace nilvo::transport
