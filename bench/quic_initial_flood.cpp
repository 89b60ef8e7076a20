// A flood of forged QUIC connection attempts for bench/quic_flood.sh: client Initial packets,
// each of a new connection, from random source ports of one IPv4 address, sent through a raw
// socket at an even pace. Needs root (CAP_NET_RAW). Only loopback or a test namespace's own
// addresses are valid targets; the count and the time are bounded.
//
//   quic_initial_flood HOST:PORT [COUNT, default 100000] [SECONDS, default 10] [FROM, default 127.0.0.1]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "runtime/parallel_for.hpp"

#include "transport/quic/testing/initial_flood.hpp"

namespace quic_testing = nilvo::transport::quic::testing;
using boost::asio::ip::udp;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT [COUNT] [SECONDS] [FROM]\n", argv[0]);
    return 2;
  }
  const std::string target_text = argv[1];
  const auto colon = target_text.rfind(':');
  if (colon == std::string::npos) return 2;
  boost::system::error_code ec;
  const auto host = boost::asio::ip::make_address_v4(target_text.substr(0, colon), ec);
  if (ec) {
    std::fprintf(stderr, "quic_initial_flood: %s is not an IPv4 address\n", target_text.substr(0, colon).c_str());
    return 2;
  }
  const auto from_ip = boost::asio::ip::make_address_v4(argc > 4 ? argv[4] : "127.0.0.1", ec);
  if (ec) return 2;
  if (!host.is_loopback() || !from_ip.is_loopback()) {
    std::fprintf(stderr, "quic_initial_flood: only loopback addresses (127.0.0.0/8)\n");
    return 2;
  }
  const udp::endpoint target(host, static_cast<unsigned short>(std::atoi(target_text.c_str() + colon + 1)));
  const long count = std::min(argc > 2 ? std::atol(argv[2]) : 100000L, 1000000L);
  const double seconds = std::min(argc > 3 ? std::atof(argv[3]) : 10.0, 120.0);
  auto sender = quic_testing::RawUdpSender::open();
  if (!sender) {
    std::fprintf(stderr, "quic_initial_flood: %s\n", sender.error().c_str());
    return 1;
  }

  // Every packet made before the clock starts, on a few of the blocking pool's threads: the pace
  // is then the sender's.
  const auto t_make = std::chrono::steady_clock::now();
  const std::size_t makers = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 4);
  std::vector<std::optional<quic_testing::InitialMaker>> maker_of(makers);
  std::vector<std::vector<std::uint8_t>> made(static_cast<std::size_t>(count));
  nilvo::runtime::parallel_for(made.size(), makers, [&](std::size_t i, std::size_t worker) {
    auto& maker = maker_of[worker];
    if (!maker) {
      auto m = quic_testing::InitialMaker::create("nilvo-cloud/1");
      if (!m) return;
      maker.emplace(std::move(*m));
    }
    if (auto pkt = maker->next(target)) made[i] = std::move(*pkt);
  });
  std::vector<std::vector<std::uint8_t>> packets;
  for (auto& p : made) {
    if (!p.empty()) packets.push_back(std::move(p));
  }
  std::printf("made %zu Initials in %.1f s\n", packets.size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t_make).count());
  std::fflush(stdout);

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> port(1024, 65535);
  const auto start = std::chrono::steady_clock::now();
  const auto per_packet = std::chrono::duration<double>(seconds / static_cast<double>(std::max<std::size_t>(packets.size(), 1)));
  long sent = 0, refused = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(per_packet * static_cast<double>(i));
    if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
    if (sender->send({from_ip, static_cast<unsigned short>(port(rng))}, target, packets[i])) {
      ++sent;
    } else {
      ++refused;
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sent %ld Initials in %.2f s (%.0f per second), %ld refused by the kernel\n", sent, took,
              static_cast<double>(sent) / took, refused);
  return sent > 0 ? 0 : 1;
}
