// The resume journal beside a partial file, as read back after a restart: arbitrary file bytes
// must give a journal (a fresh one when they are not a sound record for the manifest), and a
// record that was read, written again and sealed must load with its bitmap intact.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/control/chunk_bitmap.hpp"
#include "agent/sink/manifest_rules.hpp"
#include "agent/sink/resume_journal.hpp"
#include "core/env.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace nilvo::agent;

namespace {

const fs::path& destination() {
  static const nilvo::testkit::ScratchDir root("nilvo-fuzz-journal");
  static const fs::path d = root.path() / "file.bin";
  return d;
}

fs::path journal_path() { return destination().string() + std::string(kJournalSuffix); }

void put(std::string_view bytes) {
  std::ofstream out(journal_path(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void check_loaded(const ResumeJournal& j, const FileManifest& m) {
  const auto bits = journal_bitmap(j);
  if (bits.size() != bitmap_len(m.chunk_count)) std::abort();
  if (!bitmap_fits(bits, m.chunk_count)) std::abort();
  if (journal_marked_count(j) != bitmap_count(bits)) std::abort();
}

FileManifest fixed_manifest() {
  FileManifest m;
  m.name = "file.bin";
  m.size = 5 * 65536 + 1;
  m.chunk_size = 65536;
  m.chunk_count = 6;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  put(text);
  const FileManifest fixed = fixed_manifest();
  check_loaded(*load_journal_at(destination(), fixed), fixed);

  auto rec = read_sidecar(text);
  if (!rec) return 0;
  FileManifest m;
  m.name = rec->name;
  m.size = static_cast<std::int64_t>(rec->size);
  m.chunk_size = static_cast<std::int64_t>(rec->chunk_size);
  m.chunk_count = static_cast<std::int64_t>(rec->chunk_count);
  m.root_hash = rec->root_hash;
  // The receiver loads journals for validated manifests only; keep the bitmaps small.
  if (!validate_manifest(m) || m.chunk_count > (1 << 16)) return 0;
  check_loaded(*load_journal_at(destination(), m), m);

  // Written again with a key of our own, the record must load with exactly its bitmap.
  ResumeJournal j;
  j.journal_path = journal_path();
  j.manifest = m;
  std::fill(j.mac_key.begin(), j.mac_key.end(), std::uint8_t{7});
  const std::string again = sidecar_json(j, rec->bitmap);
  auto reread = read_sidecar(again);
  if (!reread) std::abort();
  if (nilvo::core::env::valid_utf8(rec->name) && reread->name != rec->name) std::abort();
  if (reread->bitmap != rec->bitmap || reread->size != rec->size || reread->chunk_count != rec->chunk_count ||
      reread->root_hash != rec->root_hash)
    std::abort();
  put(again);
  auto loaded = load_journal_at(destination(), m);
  check_loaded(*loaded, m);
  if (bitmap_fits(rec->bitmap, m.chunk_count) && !rec->bitmap.empty() && journal_bitmap(*loaded) != rec->bitmap)
    std::abort();
  if (loaded->mac_key != j.mac_key && bitmap_fits(rec->bitmap, m.chunk_count)) std::abort();
  return 0;
}
