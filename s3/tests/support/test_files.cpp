/*
 * Makes repeatable test bytes from a seed and moves whole files between memory and disk in binary
 * mode.
 */
#include "s3/tests/support/test_files.hpp"

#include <fstream>
#include <iterator>
#include <random>

namespace nilvo::s3::testing {

std::string random_data(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  // Each 64-bit draw fills eight bytes, lowest first, whatever the machine's byte order. With n =
  // 10 the second draw supplies only bytes 8 and 9.
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace nilvo::s3::testing
