// The operator's client version policy (NILVO_VERSION_POLICY file or the admin API's body):
// the policy reader on arbitrary text, with every accepted policy written in its JSON form and
// read back to the same policy, then evaluated for a client version and platform taken from
// the input. Version and date texts are read on their own as well.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>

#include "core/fuzz/fuzz_check.hpp"
#include "signal-server/version_policy.hpp"

namespace {

using nilvo::fuzz::check;

using namespace nilvo::signal_server;

// The same moment by the C library: fields read with sscanf, UTC seconds from timegm, then
// the offset; -1 when the text has none of the accepted shapes' fields.
std::int64_t date_by_libc(const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t\n\r\f\v");
  const std::string s = text.substr(b == std::string::npos ? text.size() : b);
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, oh = 0, om = 0;
  char sep = 0, zone = 0;
  const int n = std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &sep, &h,
                            &mi, &sec, &zone, &oh, &om);
  if (n < 3) return -1;
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
  if (n >= 7) tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = sec;
  std::int64_t t = ::timegm(&tm);
  if (n == 10) t += (zone == '+' ? -1 : 1) * (oh * 3600 + om * 60);
  return t;
}

constexpr const char* kPlatforms[] = {"windows", "linux", "macos", "android", "ios", "other", "", "Linux"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string version = in.ConsumeRandomLengthString(32);
  const std::string date = in.ConsumeRandomLengthString(40);
  const char* platform = kPlatforms[in.ConsumeIntegralInRange<std::size_t>(0, 7)];
  const auto now = in.ConsumeIntegral<std::int64_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();

  if (auto v = parse_app_version(version)) {
    const std::string plain = std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
                              std::to_string(v->patch);
    check(parse_app_version(plain) == v);
  }
  if (auto t = parse_policy_date(date)) check(*t == date_by_libc(date));

  auto policy = parse_version_policy(text);
  if (!policy) {
    check(policy.error().starts_with("NILVO_VERSION_POLICY: "));
    return 0;
  }
  const std::string written = version_policy_json(*policy).dump();
  auto back = parse_version_policy(written);
  check(back.has_value() && *back == *policy);
  (void)evaluate_client_version(*policy, version, platform, now);
  (void)policy_limits(*policy, platform);
  if (policy->minApp) (void)resolve_for_platform(*policy->minApp, platform);
  return 0;
}
