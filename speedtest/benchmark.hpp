#pragma once
// The hardware benchmark of every program (`nilvo benchmark hardware`, the daemon's
// /api/bench/*, the desktop client's Hardware card): the machine's non-network transfer
// ceilings (unbuffered disk write, read and random 64 KiB requests; BLAKE3 hashing; AES-256-GCM
// and ChaCha20-Poly1305 sealing on one core), stored as the `hw_bench` baseline of the shared
// settings.

#include "settings/bench_record.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/endpoint.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nilvo::speedtest {

// The stored record lives with the settings (settings/bench_record.hpp).
using settings::BenchReport;
using settings::DiskBench;
using settings::bench_report_from_json;
using settings::bench_report_json;
using settings::disk_bench_from_json;

// The benchmark's incompressible test data: the first out.size() bytes of the BLAKE3 output
// stream of `label` (plain hash mode, no key). The disk and loopback stages take theirs from
// "nilvo-bench-garbage", hashing from "nilvo-bench-hash", sealing from "nilvo-bench-crypto".
void bench_label_stream(std::string_view label, std::span<std::uint8_t> out);

// `mb` clamped to 64..65536.
std::uint64_t bench_mib(std::uint64_t mb);
// ">= 1e9: "{:.2} GB/s", else "{:.0} MB/s" (decimal units).
std::string bench_rate_text(double bps);

// What sending can sustain: the least of disk read, hashing and AES-GCM; receiving: of disk
// write, hashing and AES-GCM (a NaN operand is passed over). The write rate's droop: 1 - tail
// / head, at least 0; 0 when the head rate is not above 0.
double bench_send_ceiling(const BenchReport& report);
double bench_recv_ceiling(const BenchReport& report);
double bench_write_droop(const DiskBench& disk);

// One block of the disk stage written whole through `write` (one system write of the rest of
// the block: the bytes it took, or -1 with errno set). Interrupted writes are retried; a failure
// is "write: " and the system's text, a write that takes 0 bytes "write: failed to write whole
// buffer".
using BenchWrite = std::function<std::int64_t(const std::uint8_t* data, std::size_t len)>;
std::expected<void, std::string> bench_write_block(const BenchWrite& write, std::span<const std::uint8_t> block);

// The stages. Blocking; run them on the blocking pool.
std::expected<DiskBench, std::string> bench_disk_stage(const std::filesystem::path& dir, std::uint64_t mib,
                                                       const std::atomic<bool>* cancel = nullptr);
double bench_hash_pass(std::uint64_t mib);
enum class BenchAead { Aes256Gcm, ChaCha20Poly1305 };
std::expected<double, std::string> bench_aead_stage(BenchAead aead, std::uint64_t mib);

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

// The steps of one run, reported before and after each stage with the report as filled so far.
enum class BenchStep { DiskStart, DiskDone, HashStart, HashDone, AesStart, AesDone, ChachaStart, ChachaDone,
                       LoopbackStart, LoopbackDone };

struct BenchRun {
  std::filesystem::path dir;  // where the scratch file goes
  std::uint64_t mib = 1024;   // per stage
  bool loopback = false;      // add the loopback QUIC diagnostic
  std::shared_ptr<std::atomic<bool>> cancel;  // read by the disk stage; may be null
  std::function<void(BenchStep, const BenchReport&)> on_step;
};

// One run: disk, hashing, both AEADs (and the loopback diagnostic), each stage on the blocking
// pool; on success `when_ms` is the finishing time and the cipher-rate cell holds the AEAD
// rates. Failures: the stage's text ("cancelled" when the flag stopped the disk stage), or
// "benchmark task: <why>" when a stage task threw.
boost::asio::awaitable<std::expected<BenchReport, std::string>> benchmark_report(BenchRun run);

// Writes the report into the settings' `hw_bench` (read, replace, save under the file's lock).
// The command line saves it in any case (a profile without a settings file gets one); the daemon
// only into a settings file that exists and reads (else "no settings file to keep it in", and
// nothing is written).
enum class BenchSave { Always, IntoExistingFile };
std::expected<void, std::string> store_bench_report(const BenchReport& report, BenchSave where = BenchSave::Always);

}  // namespace nilvo::cli
