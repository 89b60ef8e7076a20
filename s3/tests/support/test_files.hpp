#pragma once
// Test data for the storage tests: reproducible random bytes, whole-file writes and reads.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace nilvo::s3::testing {

std::string random_data(std::size_t n, unsigned seed);
// Creates the parent folders.
void write_file(const std::filesystem::path& path, std::string_view data);
std::string read_file(const std::filesystem::path& path);

}  // namespace nilvo::s3::testing
