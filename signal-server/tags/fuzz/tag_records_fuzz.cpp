// The tag routes' readers of outside input: the stored offer file summary, the integer query
// parameters, single query values and the suggestion generator's base text. Lines of the input
// go to each reader in turn; a summary that reads back must write and read to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signal-server/tags/tag_directory.hpp"
#include "signal-server/tags/tag_messages.hpp"
#include "signal-server/tags/tag_offers.hpp"
#include "signal-server/tags/tag_request.hpp"

#include "core/tag.hpp"

using namespace nilvo;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto files = signal_server::parse_offer_files(text)) {
    auto again = signal_server::parse_offer_files(signal_server::offer_files_json(*files));
    check(again && *again == *files);
  }
  auto line = text.substr(0, text.find('\n'));
  if (auto n = net::query_int_field(line)) check(std::to_string(*n).size() <= line.size() + 1);
  auto q = signal_server::query_value(line, "peer");
  check(!(q.value && q.refused));
  auto candidates = signal_server::tag_suggestion_candidates(line);
  check(candidates.size() == 20);
  for (const auto& c : candidates) check(core::validate_tag(c) == c);
  return 0;
}
