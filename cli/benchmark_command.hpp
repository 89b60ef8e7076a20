#pragma once
// `nilvo benchmark hardware`: the machine's non-network transfer ceilings (unbuffered disk
// write, read and random 64 KiB requests; BLAKE3 hashing; AES-256-GCM and ChaCha20-Poly1305
// sealing on one core), stored as the `hw_bench` baseline of the shared settings.

#include "cli/family_args.hpp"

#include "transport/quic/config.hpp"
#include "transport/quic/endpoint.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nilvo::cli {

struct DiskBench {
  double write_bps = 0;
  double read_bps = 0;
  double write_head_bps = 0;
  double write_tail_bps = 0;
  double rand_read_bps = 0;
  double rand_read_iops = 0;
  double rand_write_bps = 0;
  double rand_write_iops = 0;
};

struct BenchReport {
  std::uint64_t when_ms = 0;
  std::uint64_t mib = 0;
  std::string dir;
  DiskBench disk;
  double hash_bps = 0;
  double crypto_bps = 0;
  std::optional<double> loopback_bps;
  std::optional<double> crypto_chacha_bps;
};

// `mb` clamped to 64..65536.
std::uint64_t bench_mib(std::uint64_t mb);
// ">= 1e9: "{:.2} GB/s", else "{:.0} MB/s" (decimal units).
std::string bench_rate_text(double bps);
// The record as JSON, keys in the record's order; a rate that is not finite is null.
nlohmann::ordered_json bench_report_json(const BenchReport& report);
// The report lines of standard output (text mode).
std::string bench_report_text(const BenchReport& report, bool has_aes);

// The stages. Blocking; run them on the blocking pool.
std::expected<DiskBench, std::string> bench_disk_stage(const std::filesystem::path& dir, std::uint64_t mib,
                                                       const std::atomic<bool>* cancel = nullptr);
double bench_hash_rate(std::uint64_t mib);
enum class BenchAead { Aes256Gcm, ChaCha20Poly1305 };
std::expected<double, std::string> bench_aead_rate(BenchAead aead, std::uint64_t mib);

// The two endpoints of the loopback diagnostic, tuned as the transfer links' sockets are (buffer
// sizes, largest UDP payload 9188 bytes); every failure is the error's text. The server endpoint
// is bound at `local` (port 0: the system picks it) and also dials; the client endpoint is bound
// at the unspecified address (dual-stack, else IPv4) on a port the system picks and only dials.
std::expected<transport::quic::Endpoint, std::string> quic_server_endpoint(const boost::asio::any_io_executor& ex,
                                                                          const transport::quic::UdpEndpoint& local,
                                                                          transport::quic::ServerConfig server);
std::expected<transport::quic::Endpoint, std::string> quic_client_endpoint(const boost::asio::any_io_executor& ex);

// Eight QUIC streams flooding one connection between two endpoints on 127.0.0.1 for `secs`
// seconds (1 to 20) after a 300 ms warm-up: the bytes per second the receiving side read.
boost::asio::awaitable<std::expected<double, std::string>> loopback_quic_rate(std::uint64_t secs);

boost::asio::awaitable<std::expected<void, std::string>> run_hardware_benchmark_command(
    BenchmarkCommand::Hardware hardware, bool json);

}  // namespace nilvo::cli
