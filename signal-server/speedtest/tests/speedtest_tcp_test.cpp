// The TLS-over-TCP speed-test port's start-up: which bind addresses start it, and the line an
// unusable one leaves.
#include "signal-server/speedtest/speedtest_tcp.hpp"

#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "transport/cert.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace nilvo::signal_server {
namespace {

TEST(SpeedtestTcpPort, BindsLiteralSocketAddressesOnly) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  const auto cert = transport::self_signed_cert();
  ASSERT_TRUE(cert) << cert.error();
  struct Case {
    const char* value;
    bool starts;
  };
  const Case cases[] = {
      {"127.0.0.1:0", true},
      {" 127.0.0.1:0 ", true},     // trimmed
      {"localhost:0", false},      // a host name is not looked up
      {"127.0.0.1", false},        // no port
      {"127.0.0.1:65536", false},  // port out of range
      {"127.0.0.1:+0", false},     // a sign only in the ":port" form
      {"01.2.3.4:0", false},       // leading zero
      {"[127.0.0.1]:0", false},    // brackets hold an IPv6 address
      {"[::1]", false},
      {":x", false},
      {":70000", false},
  };
  for (const auto& c : cases) {
    std::mutex lock;
    std::vector<std::string> lines;
    auto watching = runtime::subscribe_events([&](const runtime::Event& e) {
      std::lock_guard g(lock);
      if (e.category == "hub") lines.push_back(e.text);
    });
    ::setenv("NILVO_SPEEDTEST_TCP_ADDR", c.value, 1);
    SpeedtestTcpSettings settings;
    settings.gate = std::make_shared<SpeedtestGate>();
    auto advertised = rt.block_on(start_speedtest_tcp(*cert, std::move(settings)));
    ::unsetenv("NILVO_SPEEDTEST_TCP_ADDR");
    watching.reset();
    EXPECT_EQ(advertised.has_value(), c.starts) << c.value;
    if (c.starts) continue;
    std::string trimmed(c.value);
    std::lock_guard g(lock);
    ASSERT_EQ(lines.size(), 1u) << c.value;
    EXPECT_EQ(lines[0], "nilvo-signal: speedtest tcp: bind " + trimmed + ": bad bind address \"" + trimmed + "\"")
        << c.value;
  }
}

}  // namespace
}  // namespace nilvo::signal_server
