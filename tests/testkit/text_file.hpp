#pragma once
// A whole small file as text, read or written in one call. Header-only, like scratch_dir.hpp.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace nilvo::testkit {

// The file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates or replaces the file with `text`.
inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The same, creating the file's folders first.
inline void write_text_making_folders(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  write_text(p, text);
}

}  // namespace nilvo::testkit
