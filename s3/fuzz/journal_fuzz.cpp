// An upload journal as found on disk: accepted journals write back to the same journal and
// never name a part outside the file.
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
  check(journal->part_size > 0 && !journal->upload_id.empty());
  const auto count = (journal->size + journal->part_size - 1) / journal->part_size;
  for (const auto& [n, etag] : journal->parts) check(n >= 1 && n <= count);
  auto back = parse_journal(journal_to_json(*journal));
  check(back.has_value() && *back == *journal);
  return 0;
}
