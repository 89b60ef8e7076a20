// The reading of netsh's output (firewall state and the rule's program) and the PowerShell
// encoding of a script: no input crashes them; the state reader agrees with a line-by-line
// restatement; the encoding is padded Base64 of two bytes per UTF-16 unit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/fuzz/fuzz_check.hpp"
#include "platform/firewall.hpp"

namespace {

using nilvo::fuzz::check;

bool line_on(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const auto b = line.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return false;
  line = line.substr(b, line.find_last_not_of(" \t\r\n\f\v") - b + 1);
  for (char& c : line) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return line.size() >= 5 && line.rfind("STATE", 0) == 0 && line.compare(line.size() - 2, 2, "ON") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string path = in.ConsumeRandomLengthString(64);
  const std::string output = in.ConsumeRemainingBytesAsString();

  bool any = false;
  std::size_t start = 0;
  while (start <= output.size()) {
    const auto nl = output.find('\n', start);
    any = any || line_on(output.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  check(nilvo::platform::netsh_firewall_on(output) == any);
  if (nilvo::platform::netsh_rule_names_program(output, path)) check(!path.empty() && output.size() >= path.size());

  const std::string encoded = nilvo::platform::encode_powershell_command(output);
  check(encoded.size() % 4 == 0);
  check(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string::npos);
  return 0;
}
