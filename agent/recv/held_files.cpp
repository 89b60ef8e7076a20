#include "agent/recv/held_files.hpp"

#include <algorithm>
#include <cstdint>

namespace nilvo::agent {

void HeldFiles::note(const FileManifest& m) {
  std::lock_guard lock(mutex_);
  if (std::none_of(files_.begin(), files_.end(), [&](const FileManifest& f) { return is_held_file(f, m); }))
    files_.push_back(m);
}

void HeldFiles::confirm(const FileManifest& m) {
  std::lock_guard lock(mutex_);
  std::erase_if(files_, [&](const FileManifest& f) { return is_held_file(f, m); });
}

std::vector<FileManifest> HeldFiles::unconfirmed() const {
  std::lock_guard lock(mutex_);
  return files_;
}

bool HeldFiles::empty() const {
  std::lock_guard lock(mutex_);
  return files_.empty();
}

bool is_held_file(const FileManifest& offered, const FileManifest& held) {
  return !offered.pending && offered.name == held.name && offered.rel_path == held.rel_path &&
         offered.size == held.size && offered.chunk_size == held.chunk_size &&
         offered.chunk_count == held.chunk_count && offered.root_hash == held.root_hash;
}

std::string whole_file_resume_state(std::int64_t chunk_count) {
  const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(chunk_count, 0));
  std::vector<std::uint8_t> have((n + 7) / 8, 0xff);
  // Chunk i is bit 7 - (i mod 8) of byte i / 8: the bits past the last chunk stay clear.
  if (const auto tail = n % 8; tail != 0) have.back() = static_cast<std::uint8_t>(0xff << (8 - tail));
  return write_resume_state(have);
}

namespace {
constexpr std::string_view kUnconfirmed = "connection lost before the sender confirmed ";
}  // namespace

bool is_unconfirmed_error(std::string_view error) { return error.starts_with(kUnconfirmed); }

std::string unconfirmed_error(std::size_t count) {
  // No name from the peer goes into the text: its words would decide how the failure is classed.
  return std::string(kUnconfirmed) + std::to_string(count) + " saved file(s)";
}

}  // namespace nilvo::agent
