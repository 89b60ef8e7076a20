// Sealed profile records from disk. A private configuration root with one unlocked account is
// set up once per process. Each input is either
//  - a whole record handed to the opener (and, written to a file, to the file reader): it is
//    refused as locked unless it is a real record of that file;
//  - a plaintext sealed here by the record layout (magic, generation, nonce, ciphertext, tag,
//    under the file's derived key), then damaged at input-chosen bytes: the opener gives the
//    plaintext back for the intact record and refuses every damaged one;
//  - the text of the seal marker, read back by the marker reader.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/fuzz/fuzz_check.hpp"
#include "core/profile_key.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"

namespace {

using nilvo::fuzz::check;

using namespace nilvo::core;
namespace fs = std::filesystem;

void write_raw(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The private root, its in-memory keychain and the unlocked account, for the whole run.
struct Profile {
  fs::path root;
  fs::path dir;
  nilvo::platform::ScopedKeychainBackend keychain{std::make_shared<nilvo::platform::MemoryKeychain>()};

  Profile() {
    std::string tmpl = (fs::temp_directory_path() / "nilvo-fuzz-sealed-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    root = tmpl;
    ::setenv("NILVO_CONFIG_ROOT", root.c_str(), 1);
    set_active_account("fuzz");
    KeyBytes key{};
    key.fill(7);
    derive_profile_key(AccountKey(key, 0x01020304, "fuzz"));
    check(held_profile_key().has_value());
    dir = profile_dir().value();
    write_raw(dir / ".sealed", R"({"gen":16909060,"signal":"","v":1})");
  }
  ~Profile() {
    set_active_account(std::nullopt);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Profile& profile() {
  static Profile p;
  return p;
}

// A record of `plain` for `path` laid out by hand.
std::string seal_by_layout(const fs::path& path, std::string_view plain, std::uint32_t gen,
                           const std::array<std::uint8_t, kXChaChaNonceLen>& nonce) {
  auto key = derive_file_key(held_profile_key()->key, path).value();
  std::string header(kSealMagic);
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((gen >> (8 * i)) & 0xFF));
  auto sealed = xchacha20poly1305_seal(ByteView(key), ByteView(nonce), as_bytes(header),
                                       as_bytes(plain))
                    .value();
  return header + to_string(ByteView(nonce)) + to_string(ByteView(sealed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Profile& p = profile();
  FuzzedDataProvider in(data, size);
  const std::uint8_t mode = in.ConsumeIntegral<std::uint8_t>() % 3;
  const fs::path file = p.dir / (in.ConsumeBool() ? "gui_settings.json" : "Tag_Pins.JSON");
  if (mode == 0) {
    const std::string record = in.ConsumeRemainingBytesAsString();
    auto opened = open_profile_record(file, record);
    if (opened) {
      // Only a real record of this file opens (the fuzzer can lift one from the comparisons
      // of the other mode): sealing the plaintext again with the record's generation and
      // nonce gives the same bytes.
      std::uint32_t gen = 0;
      for (int i = 3; i >= 0; --i) gen = gen << 8 | static_cast<std::uint8_t>(record[4 + i]);
      std::array<std::uint8_t, kXChaChaNonceLen> nonce{};
      std::copy_n(record.begin() + 8, nonce.size(), nonce.begin());
      check(seal_by_layout(file, *opened, gen, nonce) == record);
    } else {
      check(opened.error() == ProfileError::locked());
    }
    write_raw(file, record);
    auto read = read_sealed_file(file);
    if (!looks_sealed(record)) check(read && *read && **read == record);
    else if (opened) check(read && *read && **read == *opened);
    else check(!read && read.error() == ProfileError::locked());
  } else if (mode == 1) {
    std::array<std::uint8_t, kXChaChaNonceLen> nonce{};
    for (auto& b : nonce) b = in.ConsumeIntegral<std::uint8_t>();
    const auto flips = in.ConsumeIntegralInRange<std::size_t>(0, 4);
    std::vector<std::pair<std::size_t, std::uint8_t>> damage;
    for (std::size_t i = 0; i < flips; ++i)
      damage.emplace_back(in.ConsumeIntegral<std::size_t>(),
                          in.ConsumeIntegralInRange<std::uint8_t>(1, 255));
    const auto cut = in.ConsumeIntegralInRange<std::size_t>(0, 3);
    const std::string plain = in.ConsumeRemainingBytesAsString();
    std::string record = seal_by_layout(file, plain, held_profile_key()->gen, nonce);
    check(record.size() == plain.size() + kSealedOverhead);
    auto opened = open_profile_record(file, record);
    check(opened && *opened == plain);
    std::string damaged = record;
    for (auto [at, x] : damage) damaged[at % damaged.size()] ^= static_cast<char>(x);
    damaged.resize(damaged.size() - std::min(cut, damaged.size()));
    if (damaged != record) {
      auto refused = open_profile_record(file, damaged);
      check(!refused && refused.error() == ProfileError::locked());
    }
  } else {
    write_raw(p.dir / ".sealed", in.ConsumeRemainingBytesAsString());
    auto signal = read_seal_marker();
    check(!signal || !signal->empty());
  }
  return 0;
}
