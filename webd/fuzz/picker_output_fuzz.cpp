// The native dialog's output readers on arbitrary bytes (and the portal's file URIs): every line
// becomes an entry or is dropped; entries are trimmed, non-empty, and named by their last part.
#include "platform/file_picker.hpp"
#include "webd/transfers/picker.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto lines = nilvo::platform::dialog_lines(in);
  if (!lines) return 0;
  for (const auto& line : *lines)
    if (line.find('\n') != std::string::npos || line.find_first_not_of(" \t\v\f\r") == std::string::npos) std::abort();
  for (const auto& e : nilvo::webd::read_picker_output(*lines)) {
    if (e.path.empty() || e.path.find('\n') != std::string::npos || e.path.front() != '/') std::abort();
    if (!std::string_view(e.path).ends_with(e.name)) std::abort();
    if (e.name.find_first_of("/\\") != std::string::npos) std::abort();
  }
  const auto nl = in.find('\n');
  (void)nilvo::platform::path_from_file_uri(in.substr(0, nl));
  return 0;
}
