// The native dialog's output reader on arbitrary bytes (and the portal's file URIs): every line
// becomes an entry or is dropped; entries are trimmed, non-empty, and named by their last part.
#include "platform/file_picker.hpp"
#include "webd/transfers/picker.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& e : nilvo::webd::read_picker_output(in)) {
    if (e.path.empty() || e.path.find('\n') != std::string::npos) std::abort();
    if (!std::string_view(e.path).ends_with(e.name)) std::abort();
    if (e.name.find_first_of("/\\") != std::string::npos) std::abort();
  }
  const auto nl = in.find('\n');
  (void)nilvo::platform::path_from_file_uri(in.substr(0, nl));
  return 0;
}
