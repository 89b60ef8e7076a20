#pragma once
// Byte counts for people: binary divisors, one decimal, units B, KB, MB, GB and TB.

#include <cstdint>
#include <string>

namespace nilvo::core {

// "1023 B", "1.5 KB", "64.0 MB", "500.0 GB", "1.0 TB".
std::string format_bytes(std::uint64_t n);

}  // namespace nilvo::core
