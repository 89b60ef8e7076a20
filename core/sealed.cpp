/*
 * Reads and writes the files of the active profile's folder, sealing them while a profile key is
 * held. Both directions go through derive_file_key, so a record opens only under the relative path
 * it was written for. The marker file .sealed settles what happens without a key: a marked folder
 * refuses plain reads and writes as Locked, an unmarked one works with plain bytes. Paths outside
 * the folder are written as they come. account_key_opens_profile uses the same opening step to
 * test a key that is not installed.
 */
#include "core/sealed.hpp"

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/strict_json.hpp"
#include "core/userdirs.hpp"

namespace nilvo::core {

namespace fs = std::filesystem;

namespace {

// Largest plaintext the cipher can seal.
constexpr std::uint64_t kMaxSealedPlaintext = (std::uint64_t{1} << 38) - 64;

// Reads a whole file: none when missing, the error text otherwise.
std::expected<std::optional<std::string>, std::string> read_whole(const fs::path& path) {
  auto bytes = read_file_text(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().not_found()) return std::optional<std::string>();
  return std::unexpected(bytes.error().code.message());
}

// The path inside the profile folder as used for the per-file key:
// '\' turned to '/', ASCII letters lower-cased.
std::optional<std::string> relative_key_text(const fs::path& path) {
  // A path outside the profile folder gives none, and so has no file key.
  auto dir = profile_dir();
  if (!dir || !path_starts_with(path, *dir)) return std::nullopt;
  fs::path rest;
  auto p = path.begin();
  for (auto d = dir->begin(); d != dir->end(); ++d, ++p) {
    // A folder path with a trailing separator ends in an empty element that has no partner in
    // `path`. Stepping past it would lose the first part of the remainder.
    if (d->empty() && std::next(d) == dir->end()) break;
  }
  // With the folder at /p, the path /p/S3_Multipart/A.json leaves S3_Multipart/A.json, which the
  // loop below turns into s3_multipart/a.json.
  for (; p != path.end(); ++p) rest /= *p;
  std::string text = rest.generic_string();
  // Invalid UTF-8 is kept byte for byte: the text only feeds the key derivation.
  for (char& c : text) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool looks_sealed(std::string_view bytes) {
  return bytes.size() > 3 && bytes.substr(0, 4) == kSealMagic;
}

std::optional<KeyBytes> derive_file_key(const KeyBytes& profile_key, const fs::path& path) {
  auto rel = relative_key_text(path);
  if (!rel) return std::nullopt;
  // For tag_pins.json the info is "file:tag_pins.json". A record renamed or copied to another
  // relative path no longer opens, while moving the whole profile folder leaves the file keys as
  // they were.
  const std::string info = "file:" + *rel;
  auto out = hkdf_sha256(ByteView(), ByteView(profile_key), as_bytes(info), 32);
  if (!out || out->size() != 32) return std::nullopt;
  KeyBytes key{};
  std::copy(out->begin(), out->end(), key.begin());
  secure_zero(*out);
  return key;
}

namespace {

// The plaintext of a sealed `record` at `path` under `profile_key`.
std::expected<std::string, ProfileError> open_record_with(const KeyBytes& profile_key, const fs::path& path,
                                                          std::string_view record) {
  // Tested before the record is cut up below, which counts on these bytes being there. A record of
  // exactly 48 bytes passes and stands for an empty plaintext.
  if (record.size() < kSealedOverhead) return std::unexpected(ProfileError::locked());
  auto file_key = derive_file_key(profile_key, path);
  if (!file_key) return std::unexpected(ProfileError::locked());
  const auto bytes = as_bytes(record);
  // Bytes 0 to 7 are the header, 8 to 31 the nonce, and the rest is ciphertext and tag. The
  // generation in the header is authenticated but not compared with that of the held key.
  auto plain = xchacha20poly1305_open(ByteView(*file_key), bytes.subspan(8, kXChaChaNonceLen),
                                      bytes.subspan(0, 8), bytes.subspan(32));
  secure_zero(*file_key);
  if (!plain) return std::unexpected(ProfileError::locked());
  std::string out = to_string(*plain);
  secure_zero(*plain);
  return out;
}

}  // namespace

std::expected<std::string, ProfileError> open_profile_record(const fs::path& path,
                                                             std::string_view record) {
  auto held = held_profile_key();
  if (!held) return std::unexpected(ProfileError::locked());
  return open_record_with(held->key, path, record);
}

void append_regular_files(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // is_regular_file follows links, hence the separate link test. An entry whose type cannot be
    // read is left out.
    if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) out.push_back(it->path());
  }
}

bool account_key_opens_profile(const AccountKey& key) {
  auto dir = profile_dir();
  // With no folder there is no sealed file to speak against the key, so the answer is the same as
  // for an unsealed profile.
  if (!dir) return true;
  std::vector<fs::path> files;
  append_regular_files(*dir, files);
  for (const char* folder : {"s3_multipart", "diagnostics"}) append_regular_files(*dir / folder, files);
  std::optional<KeyBytes> profile_key;
  bool sealed_seen = false;
  bool opened = false;
  for (const auto& path : files) {
    auto bytes = read_file_text(path, 1 << 20);  // a small record answers as well as a large one
    if (!bytes || !looks_sealed(*bytes)) {
      if (bytes) secure_zero(*bytes);
      continue;
    }
    sealed_seen = true;
    // Derived once, at the first sealed file. create_salt is false so that a mere check does not
    // make a device salt.
    if (!profile_key) profile_key = profile_key_of(key, false);
    if (!profile_key) {  // no device salt: no key opens anything
      secure_zero(*bytes);
      break;
    }
    auto plain = open_record_with(*profile_key, path, *bytes);
    secure_zero(*bytes);
    if (plain) {
      secure_zero(*plain);
      opened = true;
      break;
    }
  }
  if (profile_key) secure_zero(*profile_key);
  // Plain and unreadable files leave sealed_seen as it is and do not count against the key. With
  // three sealed files of which the second opens, the loop ends there and the answer is true.
  return opened || !sealed_seen;
}

std::expected<std::optional<std::string>, ProfileError> read_sealed_file(const fs::path& path) {
  auto content = read_whole(path);
  if (!content) {
    return std::unexpected(ProfileError::other("read " + path.string() + ": " + content.error()));
  }
  // A missing file gives none even while the profile is locked, because the key has not been
  // looked at yet.
  if (!*content) return std::optional<std::string>();
  std::string& bytes = **content;
  if (!in_profile_dir(path)) return std::optional<std::string>(std::move(bytes));
  if (looks_sealed(bytes)) {
    auto plain = open_profile_record(path, bytes);
    if (!plain) return std::unexpected(plain.error());
    return std::optional<std::string>(std::move(*plain));
  }
  // With the key held, plain content is returned as it is, and the next write_profile_file seals
  // it. Without the key, plain content is accepted only in a folder that has no marker.
  if (!held_profile_key() && profile_sealed()) return std::unexpected(ProfileError::locked());
  return std::optional<std::string>(std::move(bytes));
}

std::expected<void, ProfileError> write_profile_file(const fs::path& path,
                                                     std::string_view bytes) {
  // Never replace a sealed record that cannot be opened (wrong key, locked, torn).
  if (auto current = read_whole(path); current && *current && looks_sealed(**current)) {
    // This holds outside the profile folder too: no file key can be derived there, so replacing a
    // file that starts with the magic is refused.
    if (!open_profile_record(path, **current)) return std::unexpected(ProfileError::locked());
  }
  std::string out;
  if (in_profile_dir(path)) {
    if (held_profile_key()) {
      if (!profile_sealed()) {
        auto held = held_profile_key();
        if (!held) return std::unexpected(ProfileError::locked());
        // The marker goes first. If the process stopped between the two writes, the folder would
        // already count as sealed, and later writes without the key would be refused instead of
        // going out as plaintext.
        if (auto marked = write_seal_marker(held->gen, std::nullopt); !marked) return marked;
      }
      // Fetched again after the marker step, since the key is given out only while its account is
      // active. The file key and the generation in the header come from this one copy.
      auto held = held_profile_key();
      if (!held) return std::unexpected(ProfileError::locked());
      auto file_key = derive_file_key(held->key, path);
      if (!file_key) return std::unexpected(ProfileError::locked());
      if (bytes.size() >= kMaxSealedPlaintext) {
        secure_zero(*file_key);
        return std::unexpected(ProfileError::other("encrypt failed"));
      }
      std::string header(kSealMagic);
      // Lowest byte first: generation 258 is stored as 02 01 00 00.
      for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((held->gen >> (8 * i)) & 0xFF));
      // The file key stays the same for each write to this path, so every record needs a new
      // nonce; using one twice under the same key would break the encryption.
      const auto nonce = random_array<kXChaChaNonceLen>();
      auto sealed = xchacha20poly1305_seal(ByteView(*file_key), ByteView(nonce), as_bytes(header),
                                           as_bytes(bytes));
      secure_zero(*file_key);
      if (!sealed) return std::unexpected(ProfileError::other("encrypt failed"));
      out.reserve(8 + nonce.size() + sealed->size());
      out += header;
      out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
      out.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
    } else if (profile_sealed()) {
      return std::unexpected(ProfileError::locked());
    } else {
      out.assign(bytes);
    }
  } else {
    out.assign(bytes);
  }
  // A temporary file left behind under this ending is swept up by reset_local_profile.
  const std::string temp_name = path.filename().string() + ".nvtmp";
  auto written = replace_file(path, temp_name, out);
  secure_zero(out);
  if (!written) return std::unexpected(ProfileError::other(written.error().text()));
  return {};
}

std::optional<fs::path> seal_marker_path() {
  auto dir = profile_dir();
  if (!dir) return std::nullopt;
  return *dir / ".sealed";
}

bool profile_sealed() {
  auto path = seal_marker_path();
  if (!path) return false;
  std::error_code ec;
  (void)fs::status(*path, ec);
  // A missing file is reported through ec as well, so no error means that the marker exists. Its
  // content plays no part.
  return !ec;
}

std::expected<void, ProfileError> write_seal_marker(std::uint32_t gen,
                                                    std::optional<std::string_view> signal) {
  auto path = seal_marker_path();
  if (!path) return std::unexpected(ProfileError::other("no profile dir"));
  std::string signal_text;
  if (signal) {
    signal_text = std::string(*signal);
  } else if (auto previous = read_seal_marker()) {
    // Carried over so that writing the marker for a new generation without a signal keeps the
    // earlier one.
    signal_text = *previous;
  }
  nlohmann::ordered_json marker;
  marker["gen"] = gen;
  marker["signal"] = signal_text;
  marker["v"] = 1;
  // Invalid UTF-8 in the signal becomes U+FFFD, where the default handler would throw. The members
  // keep the order of insertion, as in {"gen":3,"signal":"abc","v":1}.
  const std::string text =
      marker.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto written = replace_file(*path, ".sealed.tmp", text);
  if (!written) {
    if (written.error().stage == ReplaceError::Stage::Write) {
      return std::unexpected(ProfileError::other(written.error().text()));
    }
    return std::unexpected(ProfileError::other("seal marker: " + written.error().os_text));
  }
  return {};
}

std::optional<std::string> read_seal_marker() {
  auto path = seal_marker_path();
  if (!path) return std::nullopt;
  auto text = read_file_text(*path, 1 << 20);
  if (!text) return std::nullopt;
  auto doc = parse_json_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const JsonNode* signal = doc->find("signal");
  // A signal that is absent, not text, or blank after trimming gives none, just like a missing
  // marker.
  if (signal == nullptr || !signal->is_string()) return std::nullopt;
  auto trimmed = trim_unicode_space(signal->string);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace nilvo::core
