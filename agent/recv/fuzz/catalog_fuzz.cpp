// A peer's catalog as the receiver takes it: the strict reader, the receiver's catalog checks and
// the manifest and path rules, then the sink's reservations, partial files, finalisation and
// empty folders inside a scratch destination. Whatever the catalog says, nothing may land
// outside the destination, and a path the rules accept has only components the rules accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/control/messages.hpp"
#include "agent/recv/control_readers.hpp"
#include "agent/sink/manifest_rules.hpp"
#include "agent/sink/sink.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace nilvo::agent;

namespace {

const fs::path& scratch() {
  static const nilvo::testkit::ScratchDir root("nilvo-fuzz-catalog");
  return root.path();
}

// Every entry below `dir` is a real folder or file of the sink's making, never a link.
void check_tree(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) std::abort();
  }
}

void check_components(const std::vector<std::string>& parts) {
  if (parts.empty()) std::abort();
  for (const auto& p : parts) {
    if (!valid_name_component(p) || p == "." || p == ".." ||
        p.find_first_of(std::string_view("/\\\0:", 4)) != std::string::npos)
      std::abort();
  }
}

void run_sink(const Catalog& catalog) {
  const fs::path dest = scratch() / "dest";
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::create_directories(dest);
  auto sink = FolderSink::make(dest);
  std::size_t files = 0;
  for (const auto& m : catalog.files) {
    if (!validate_manifest(m)) continue;
    // A manifest that passed may be relied on for these.
    if (m.size > kMaxFileSize || m.chunk_size < kMinChunkSize || m.chunk_size > kMaxChunkSize ||
        m.chunk_count > kMaxChunkCount)
      std::abort();
    auto parts = manifest_components(m);
    if (!parts) std::abort();
    check_components(*parts);
    if (parts->back() != m.name) std::abort();
    if (++files > 8) continue;
    if (!sink->reserve(*parts, m)) continue;
    auto path = sink->reserved_path(*parts);
    if (!path) std::abort();
    const auto rel = fs::relative(fs::weakly_canonical(*path), fs::canonical(dest), ec);
    if (ec || rel.empty() || *rel.begin() == "..") std::abort();
    if (auto w = sink->open_fresh(*parts, 0); w) {
      (void)sink->finalize(*parts);
    }
  }
  if (validate_catalog_paths(catalog.empty_dirs)) {
    for (const auto& d : catalog.empty_dirs) check_components(*valid_relative_path(d));
    if (catalog.empty_dirs.size() <= 8) (void)sink->create_empty_dirs(catalog.empty_dirs);
  }
  check_tree(dest);
  fs::remove_all(dest, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A bare path first: the rules alone.
  if (auto parts = valid_relative_path(text)) check_components(*parts);
  (void)valid_name_component(text);
  auto catalog = catalog_from_json(text);
  if (!catalog) return 0;
  // Only a catalog that passed the receiver's checks reaches the sink.
  if (check_catalog(*catalog) != CatalogCheck::Ok) return 0;
  run_sink(*catalog);
  return 0;
}
