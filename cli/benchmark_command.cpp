/*
 * Runs the hardware benchmark for the command line, saves its result as the baseline and prints it
 * as text or JSON. The command coroutine fills a run description, including a step callback that
 * writes progress to standard error, and awaits the finished report. Only the report goes to
 * standard output, so JSON can be piped without progress mixed in. A failed benchmark ends the
 * command, while a failed save is only noted.
 */
#include "cli/benchmark_command.hpp"

#include "cli/console.hpp"
#include "runtime/blocking_pool.hpp"
#include "settings/app_settings.hpp"
#include "transport/tls_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace nilvo::cli {

namespace fs = std::filesystem;
using namespace speedtest;

// The report's crypto_bps is the AES-256-GCM rate and crypto_chacha_bps the optional ChaCha20 one,
// which counts as 0 when absent.
std::string bench_report_text(const BenchReport& r, bool has_aes) {
  const double chacha = r.crypto_chacha_bps.value_or(0);
  std::string s = "\n";
  s += "send ceiling     \xE2\x89\x88 " + bench_rate_text(bench_send_ceiling(r)) +
       "  (source read + hash + encrypt)\n";
  s += "receive ceiling  \xE2\x89\x88 " + bench_rate_text(bench_recv_ceiling(r)) +
       "  (decrypt + verify + destination write)\n";
  s += "crypto ceiling   \xE2\x89\x88 " + bench_rate_text(r.crypto_bps) + "  (AEAD per role, one core)\n";
  // The divisor is at least 1, so an unmeasured AES rate of 0 cannot cause a division by zero.
  const double ratio = chacha / std::max(r.crypto_bps, 1.0);
  // With AES hardware, ChaCha20 must win by more than 15%: 2.4 GB/s against 2.0 GB/s is a ratio of
  // 1.20 and puts it first, while 2.2 against 2.0 gives 1.10 and keeps AES-GCM. Without AES
  // hardware the rates are not consulted. The printed explanation repeats 1.15, so change both
  // together.
  const bool chacha_first = !has_aes || (r.crypto_bps > 0 && chacha > 1.15 * r.crypto_bps);
  s += fmt::format(
      "cipher auto      \xE2\x86\x92 {}  (ChaCha20 {} vs AES-256-GCM {}, ratio {:.2f}; ChaCha20 wins when > 1.15 or "
      "without AES acceleration)\n",
      chacha_first ? "ChaCha20-Poly1305 first" : "AES-GCM first", bench_rate_text(chacha), bench_rate_text(r.crypto_bps),
      ratio);
  if (r.loopback_bps) {
    s += "loopback QUIC    = " + bench_rate_text(*r.loopback_bps) +
         "  (OS loopback stack diagnostic \xE2\x80\x94 NOT the NIC path" +
         (*r.loopback_bps < 1e6 ? " \xE2\x80\x94 stalled under the flood; rerun to sample again" : "") + ")\n";
  }
  if (r.disk.write_head_bps > 0) {
    // The droop is a fraction: 0.45 exceeds the 0.3 threshold and prints as 45%. Runs under 4096
    // MiB also get the advice to repeat with a longer write.
    const double sank = bench_write_droop(r.disk);
    if (sank > 0.3) {
      s += fmt::format("\xE2\x9A\xA0 write rate sank {:.0f}% during the run ({} \xE2\x86\x92 {}): SLC-cache exhaustion or "
                       "thermal throttling{}\n",
                       sank * 100, bench_rate_text(r.disk.write_head_bps), bench_rate_text(r.disk.write_tail_bps),
                       r.mib < 4096 ? " \xE2\x80\x94 rerun with --mb 8192 to confirm on a longer write" : "");
    }
  }
  s += "A transfer runs at the slowest stage: compare these with `nilvo speedtest`.\n";
  return s;
}

// The replace handler substitutes invalid UTF-8 in strings; the library's default would throw from
// dump instead.
std::string bench_report_json_text(const BenchReport& r) {
  return bench_report_json(r).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// The progress lines of standard error, stage by stage.
void print_bench_step(BenchStep step, const BenchReport& r) {
  // Each Start text leaves its line open and the matching Done text finishes it, so the steps must
  // arrive in pairs and nothing else should write to standard error in between.
  switch (step) {
    case BenchStep::DiskStart: print_stderr("  disk sequential (write, then read back)\xE2\x80\xA6 "); break;
    case BenchStep::DiskDone:
      print_stderr(bench_rate_text(r.disk.write_bps) + " write, " + bench_rate_text(r.disk.read_bps) + " read\n");
      // The literal is split before the 4 because a hex escape takes in every hex digit that
      // follows; joined, \x97 would swallow the 4.
      print_stderr(fmt::format("  disk random 64K\xC3\x97" "4\xE2\x80\xA6 read {} ({:.0f} IOPS), write {} ({:.0f} IOPS)\n",
                               bench_rate_text(r.disk.rand_read_bps), r.disk.rand_read_iops,
                               bench_rate_text(r.disk.rand_write_bps), r.disk.rand_write_iops));
      break;
    case BenchStep::HashStart: print_stderr("  BLAKE3 manifest/verify pass\xE2\x80\xA6 "); break;
    case BenchStep::HashDone: print_stderr(bench_rate_text(r.hash_bps) + "\n"); break;
    case BenchStep::AesStart: print_stderr("  wire crypto (AES-256-GCM AEAD)\xE2\x80\xA6 "); break;
    case BenchStep::AesDone: print_stderr(bench_rate_text(r.crypto_bps) + "\n"); break;
    case BenchStep::ChachaStart: print_stderr("  wire crypto (ChaCha20-Poly1305 AEAD)\xE2\x80\xA6 "); break;
    case BenchStep::ChachaDone: print_stderr(bench_rate_text(r.crypto_chacha_bps.value_or(0)) + "\n"); break;
    case BenchStep::LoopbackStart: print_stderr("  loopback QUIC diagnostic\xE2\x80\xA6 "); break;
    case BenchStep::LoopbackDone: print_stderr(bench_rate_text(r.loopback_bps.value_or(0)) + "\n"); break;
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> run_hardware_benchmark_command(
    BenchmarkCommand::Hardware hardware, bool json) {
  BenchRun run;
  run.mib = bench_mib(hardware.mb);
  run.dir = hardware.path ? fs::path(*hardware.path) : fs::path(settings::default_download_dir());
  run.loopback = hardware.loopback;
  run.on_step = print_bench_step;
  // Printed before the run is moved away below, since it reads the size and folder from it.
  print_stderr("Hardware benchmark: " + std::to_string(run.mib) + " MiB per stage, unbuffered I/O in " +
               run.dir.string() + "\n");
  auto running = benchmark_report(std::move(run));
  auto report = co_await std::move(running);
  if (!report) co_return std::unexpected(report.error());

  // Saving runs on the blocking pool to keep file work off the coroutine's thread. The lambda
  // borrows the report, which stays alive because this frame waits for the job to end.
  auto saving = runtime::run_blocking([&report] { return store_bench_report(*report); });
  // The line says the baseline was saved only when it was.
  if (auto saved = co_await std::move(saving)) {
    print_stderr("baseline saved for the GUI's Hardware card (a GUI running right now may overwrite it)\n");
  } else {
    print_stderr("note: the baseline was not saved: " + saved.error() + "\n");
  }
  if (json) {
    print_stdout(bench_report_json_text(*report));
  } else {
    print_stdout(bench_report_text(*report, transport::cpu_has_aes()));
  }
  co_return std::expected<void, std::string>();
}

}  // namespace nilvo::cli
