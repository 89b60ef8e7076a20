/*
 * Recovers the lanes' counters from captured log text: a prefix holding the file name finds the
 * line, and a scan pattern reads its numbers. The patterns must follow the wording of the log
 * lines, or the result is nullopt.
 */
#include "agent/fec/tests/support/lane_log.hpp"

#include <cstdio>
#include <string>

namespace nilvo::agent::test {

namespace {

// The text after the last occurrence of `prefix`, up to the end of its line.
std::optional<std::string> last_line_after(std::string_view log, const std::string& prefix) {
  // Searching from the end makes the latest attempt win when a file was sent twice.
  const auto at = log.rfind(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = log.substr(at + prefix.size());
  // Without a newline, find gives npos and substr keeps the whole rest.
  return std::string(rest.substr(0, rest.find('\n')));
}

}  // namespace

std::optional<SenderLaneLine> sender_lane_line(std::string_view log, std::string_view name) {
  auto rest = last_line_after(log, "[fec] " + std::string(name) + ": ");
  if (!rest) return std::nullopt;
  unsigned long long nacks = 0, repairs = 0;
  // Both numbers must convert, so a cut-off line is not reported as zeros.
  if (std::sscanf(rest->c_str(), "%llu FecNack(s) answered with %llu", &nacks, &repairs) != 2) return std::nullopt;
  return SenderLaneLine{nacks, repairs};
}

std::optional<ReceiverLaneLine> receiver_lane_line(std::string_view log, std::string_view name) {
  auto rest = last_line_after(log, "[recv] fec lane " + std::string(name) + ": ");
  if (!rest) return std::nullopt;
  unsigned long long datagrams = 0, chunks = 0, total = 0, nacks = 0, asked = 0;
  // The total is scanned only to reach the fields behind it.
  if (std::sscanf(rest->c_str(), "%llu datagram(s), %llu/%llu chunk(s) decoded, %llu FecNack(s) asking %llu",
                  &datagrams, &chunks, &total, &nacks, &asked) != 5)
    return std::nullopt;
  return ReceiverLaneLine{datagrams, chunks, nacks, asked};
}

}  // namespace nilvo::agent::test
