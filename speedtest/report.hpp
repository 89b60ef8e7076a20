#pragma once
// The speed test's records without its planes: the options of a run, the live record a run
// keeps current with its cancel flag, and the report of a finished run. The front ends that only
// hold and draw these (the desktop's page) include this header alone.

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::speedtest {

inline constexpr std::string_view kCancelled = "cancelled";
// The service's own speed-test server (its base address), the default of every front end.
inline constexpr std::string_view kServiceSpeedtestServer = "https://hub.nilvo.app";

struct SpeedtestOptions {
  std::string server;
  std::vector<boost::asio::ip::address> interfaces;
  std::size_t streams = 8;
  std::uint64_t secs = 10;
  bool https = false;
  bool multiconnect = false;
};

// Stage codes: 0 idle, 1 connecting, 2 ping, 3 down, 4 up, 5 done, 6 failed.
struct SpeedtestProgress {
  std::string server_name;
  std::uint8_t stage = 0;
  double live_bps = 0;
  std::string error;
};

struct SpeedtestControl {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<SpeedtestProgress> live = std::make_shared<SpeedtestProgress>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  SpeedtestProgress snapshot() const {
    std::lock_guard g(*lock);
    return *live;
  }
  bool cancelled() const { return cancel->load(std::memory_order_relaxed); }
};

std::string_view stage_name(std::uint8_t stage);
void set_live_phase(const SpeedtestControl& control, std::uint8_t stage);

struct LinkRate {
  std::string label;
  double down_bps = 0;
  double up_bps = 0;
};

struct SpeedtestReport {
  std::string server_name;
  bool https = false;
  std::size_t streams = 0;
  std::uint64_t secs = 0;
  bool multiconnect = false;
  std::optional<double> ping_ms;
  double down_bps = 0;
  double up_bps = 0;
  std::vector<LinkRate> links;
  std::uint64_t when_ms = 0;
  std::optional<std::string> my_ip;
  std::optional<std::string> my_geo;
  std::optional<std::string> server_geo;
};

}  // namespace nilvo::speedtest
