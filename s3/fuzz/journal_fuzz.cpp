// An upload journal as found on disk: an accepted journal writes back to the same text's record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fuzz/fuzz_check.hpp"
#include "s3/journal.hpp"

using nilvo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nilvo::s3;
  auto journal = parse_journal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!journal) return 0;
  auto back = parse_journal(journal_to_json(*journal));
  check(back.has_value() && *back == *journal);
  return 0;
}
