/*
 * Times real uploads and downloads against a hosted cloud and turns them into one stored record
 * per server. Both cloud_speedtest overloads run their work inside in_scratch, which owns the
 * local folder and the clean-up, and hand run_legs a LegPlan with the files and sizes to move.
 * run_legs times the legs one after another; stored_record divides bytes by those times. The order
 * matters: the download legs fetch what the upload legs left on the server, so the remote folder
 * goes only after the last leg.
 */
#include "cloud/speedtest.hpp"

#include "cloud/files.hpp"
#include "cloud/transfer.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <unistd.h>

namespace nilvo::cloud {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRemoteFolder = ".nilvo-speedtest";

double seconds_since(Clock::time_point start) {
  // The floor of one microsecond keeps every rate finite, since callers divide byte counts by this
  // value.
  double s = std::chrono::duration<double>(runtime::now() - start).count();
  return s < 0.000001 ? 0.000001 : s;
}

// Runs the transfers together; the failure of the lowest index, if any.
template <class MakeWork>
boost::asio::awaitable<CloudResult<void>> run_together(std::uint64_t n, MakeWork make) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::Task<CloudResult<void>>> tasks;
  // All tasks are spawned before the first join, so the transfers overlap and the caller's clock
  // covers the slowest one.
  for (std::uint64_t i = 0; i < n; ++i) tasks.push_back(runtime::spawn(ex, make(i)));
  std::optional<CloudError> first;
  // A failure does not leave this loop. Joining the rest first means that no transfer still uses
  // the scratch folder or the caller's locals once this returns. If tasks 1 and 3 fail, the error
  // of 1 is reported, even when 3 failed earlier.
  for (auto& t : tasks) {
    auto joining = t.join();
    auto r = co_await std::move(joining);
    // Two layers: an empty `r` means the task ended without a result, an error in `*r` is the
    // transfer's own.
    if (!first && (!r || !*r)) first = r ? std::move(r->error()) : CloudError::message("transfer task ended");
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return CloudResult<void>{};
}

// t1 to t4 are seconds: single upload, parallel upload, single download, parallel download.
// quic_up_bps is already a rate, in bytes per second, and stays unset when the QUIC leg did not
// count.
struct Legs {
  double t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  std::optional<std::string> protocol;
  std::optional<double> quic_up_bps;
};

// What the legs move: the single object (payload.bin, `single_size` bytes; its upload already
// timed when `single_time` is set), each parallel object (`parallel_payload`, `parallel_size`
// bytes) and the QUIC object (payload.bin, rewritten with `quic_size` bytes when it differs).
struct LegPlan {
  std::uint64_t single_size = 0;
  // When set, the object "single" must already be on the server, because the "dn1" leg downloads
  // it.
  std::optional<double> single_time{};
  fs::path parallel_payload;
  std::uint64_t parallel_size = 0;
  std::uint64_t quic_size = 0;
  // Borrowed, so the function must outlive the run. A null pointer and an empty function both mean
  // no phase reports.
  const PhaseFn* on_phase = nullptr;
};

// A failure in one of the four HTTPS legs ends the run with its error, while a failed QUIC upload
// only leaves its rate unset. The reference parameters must stay alive until the coroutine ends;
// both callers hold them in frames that wait for it.
boost::asio::awaitable<CloudResult<Legs>> run_legs(const CloudClient& caller, const CloudClient& https,
                                                   const fs::path& dir, const LegPlan& plan, std::uint64_t n) {
  Legs legs;
  auto phase = [&](std::string_view name) {
    if (plan.on_phase && *plan.on_phase) (*plan.on_phase)(name);
  };
  const std::string payload = (dir / "payload.bin").string();
  const std::string parallel_payload = plan.parallel_payload.string();
  const std::string single = std::string(kRemoteFolder) + "/single";
  // Upload i and download i must agree on this name, for example ".nilvo-speedtest/p0" for the
  // first stream.
  auto remote = [](std::uint64_t i) { return fmt::format("{}/p{}", kRemoteFolder, i); };

  auto start = runtime::now();
  // The calibrating caller has announced "up1" itself, so the phase is not reported a second time
  // here.
  if (plan.single_time) {
    legs.t1 = *plan.single_time;
  } else {
    phase("up1");
    auto up1 = cloud_upload(https, payload, single);
    if (auto r = co_await std::move(up1); !r) co_return std::unexpected(std::move(r.error()));
    legs.t1 = seconds_since(start);
  }

  phase("upn");
  start = runtime::now();
  // Every stream sends the same local file under its own remote name, so one payload serves all of
  // them.
  auto upn = run_together(n, [&](std::uint64_t i) { return cloud_upload(https, parallel_payload, remote(i)); });
  if (auto r = co_await std::move(upn); !r) co_return std::unexpected(std::move(r.error()));
  legs.t2 = seconds_since(start);

  phase("dn1");
  start = runtime::now();
  auto dn1 = cloud_download(https, single, dir / "single.bin");
  if (auto r = co_await std::move(dn1); !r) co_return std::unexpected(std::move(r.error()));
  legs.t3 = seconds_since(start);

  phase("dnn");
  start = runtime::now();
  // Each download gets its own output file; streams sharing one would write over each other.
  auto dnn = run_together(n, [&](std::uint64_t i) {
    return cloud_download(https, remote(i), dir / fmt::format("out{}.bin", i));
  });
  if (auto r = co_await std::move(dnn); !r) co_return std::unexpected(std::move(r.error()));
  legs.t4 = seconds_since(start);

  legs.protocol = cloud_locked_label(caller);
  if (caller.quic) {
    phase("quic");
    // payload.bin still holds `single_size` bytes here, and no other leg reads it any more. With a
    // single object of 8 MiB and a QUIC size of 16 MiB it is rewritten; with equal sizes the
    // existing file is sent.
    if (plan.quic_size != plan.single_size) {
      auto writing = write_scratch_file(payload, plan.quic_size);
      if (auto w = co_await std::move(writing); !w) co_return std::unexpected(std::move(w.error()));
    }
    // Changes go into a copy, so the caller's client keeps its own settings.
    CloudClient quic = caller;
    quic.quic = true;
    quic.quic_force = true;
    quic.parallel = 1;
    quic.parallel_fixed = true;
    start = runtime::now();
    auto up = cloud_upload(quic, payload, std::string(kRemoteFolder) + "/quic");
    auto r = co_await std::move(up);
    // Taken right after the upload, so that reading the label does not count as transfer time.
    const double t5 = seconds_since(start);
    auto label = cloud_locked_label(caller);
    // A successful upload alone does not prove the protocol, since a fallback to HTTPS succeeds
    // too. The label has to name QUIC before the rate counts.
    if (r && label && label->find("QUIC") != std::string::npos)
      legs.quic_up_bps = static_cast<double>(plan.quic_size) / t5;
  }
  co_return legs;
}

// The single-stream client of the HTTPS legs.
CloudClient single_stream(const CloudClient& client) {
  CloudClient https = client;
  https.quic = false;
  https.quic_force = false;
  // One stream per transfer holds for the parallel legs as well: there run_together supplies the n
  // streams by running n transfers.
  https.parallel = 1;
  https.parallel_fixed = true;
  return https;
}

// Runs `measure` with a fresh local scratch folder, then removes the server's scratch folder
// and the local one whatever the outcome.
template <class Measure>
boost::asio::awaitable<CloudResult<Legs>> in_scratch(const CloudClient& https, Measure measure) {
  // One generator per thread needs no lock, and it is used before the first wait, while the
  // coroutine cannot have changed threads.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const fs::path dir = fs::temp_directory_path() / fmt::format("nilvo-cloud-st-{}-{:016x}", ::getpid(), rng());
  std::error_code ec;
  // create_directories returns false without an error when the folder is already there. That
  // counts as a failure too, so a run never works in, and later deletes, a folder it did not
  // create.
  if (!fs::create_directories(dir, ec) || ec) {
    co_return std::unexpected(CloudError::message(
        "speedtest scratch dir: " + (ec ? core::IoError::from_code(ec).text : std::string("File exists"))));
  }
  fs::permissions(dir, fs::perms::owner_all, ec);
  // A run whose caller goes away (the page dropped its request) stops at its next wait: the
  // local folder goes with it.
  struct LocalScratch {
    fs::path dir;
    ~LocalScratch() {
      // An empty path means that the normal clean-up below has taken over.
      if (dir.empty()) return;
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } local{dir};
  // The callers pass coroutine lambdas, whose captures live in the closure and not in the
  // coroutine's own frame. `measure` is a by-value parameter, so the closure lasts until this wait
  // is over.
  auto measuring = measure(dir);
  CloudResult<Legs> result = co_await std::move(measuring);
  // Also runs after a failed measurement, which may have left some objects on the server. The
  // outcome is dropped so that it cannot replace the measured result.
  auto cleaning = cloud_rm(https, std::string(kRemoteFolder), true);
  (void)co_await std::move(cleaning);
  // Disarms the guard, because the pool job below now does the removal. That job holds its own
  // copy of the path and does not depend on this frame.
  local.dir.clear();
  auto removing = runtime::run_blocking([dir] {
    std::error_code e;
    fs::remove_all(dir, e);
  });
  co_await std::move(removing);
  co_return result;
}

// The record of a run, stored as the server's steering record (`at` stays 0 when it could not
// be stored).
SpeedtestRecord stored_record(const CloudClient& client, const Legs& legs, std::uint64_t mb, std::uint64_t n,
                              std::uint64_t single_size, std::uint64_t parallel_size) {
  SpeedtestRecord record;
  record.mb = mb;
  record.parallel = n;
  const double s = static_cast<double>(single_size);
  // Multiplied as doubles, because 16 streams of very large objects could wrap a 64-bit integer.
  const double all = static_cast<double>(n) * static_cast<double>(parallel_size);
  // Bytes per second: 8 MiB in 2 s gives 4194304. The divisor is never zero, thanks to the floor
  // in seconds_since.
  record.single_up_bps = s / legs.t1;
  record.parallel_up_bps = all / legs.t2;
  record.single_down_bps = s / legs.t3;
  record.parallel_down_bps = all / legs.t4;
  record.protocol = legs.protocol;
  record.quic_up_bps = legs.quic_up_bps;
  // update_cloud_state stamps the time on its own copy, so `at` has to be read back from the file.
  if (update_cloud_state(client.base_url, record)) record.at = stored_speedtest(client.base_url).value_or(record).at;
  return record;
}

}  // namespace

std::uint64_t speedtest_object_size(std::uint64_t mb) {
  const std::uint64_t m = mb == 0 ? 1 : mb;
  // Shifting by 20 multiplies by 1 MiB, so 64 gives 67108864. A count above UINT64_MAX >> 20 would
  // lose its top bits and saturates instead.
  return m > (UINT64_MAX >> 20) ? UINT64_MAX : m << 20;
}

std::uint64_t speedtest_streams(std::uint64_t parallel) { return std::clamp<std::uint64_t>(parallel, 1, 16); }

SpeedtestVolume speedtest_volume(std::uint64_t calibrated, double seconds, std::uint64_t streams) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // 8 MiB in 2 s is 4 MiB/s, so five seconds come to 20 MiB; four streams then carry 5 MiB each.
  const double target = static_cast<double>(calibrated) / std::max(seconds, 0.000001) * 5;
  // The cap comes before the cast, because converting a double beyond the integer's range is
  // undefined.
  const auto t = target >= static_cast<double>(32 * kMiB) ? 32 * kMiB : static_cast<std::uint64_t>(target);
  SpeedtestVolume v;
  v.target = std::clamp<std::uint64_t>(t, 2 * kMiB, 32 * kMiB);
  // The minimum can lift the sum above the target: 2 MiB over 16 streams would be 128 KiB each,
  // but every stream gets 1 MiB, 16 MiB together.
  v.per_stream = std::max<std::uint64_t>(v.target / std::max<std::uint64_t>(streams, 1), kMiB);
  return v;
}

boost::asio::awaitable<CloudResult<SpeedtestRecord>> cloud_speedtest(const CloudClient& client, std::uint64_t mb,
                                                                     std::uint64_t parallel) {
  const CloudClient https = single_stream(client);
  const std::uint64_t size = speedtest_object_size(mb);
  const std::uint64_t n = speedtest_streams(parallel);
  // The payload is written in pieces, so a size the memory cannot hold at once still works;
  // a size beyond what the disk takes fails as a temp-file error.
  auto measuring = in_scratch(https, [&](const fs::path& dir) -> boost::asio::awaitable<CloudResult<Legs>> {
    auto writing = write_scratch_file((dir / "payload.bin").string(), size);
    if (auto w = co_await std::move(writing); !w) co_return std::unexpected(std::move(w.error()));
    // `single_time` stays unset, so run_legs uploads and times the single object itself. All legs
    // share one file and one size here.
    const LegPlan plan{.single_size = size, .parallel_payload = dir / "payload.bin", .parallel_size = size,
                       .quic_size = size};
    auto running = run_legs(client, https, dir, plan, n);
    co_return co_await std::move(running);
  });
  auto legs = co_await std::move(measuring);
  // Leaving here keeps the server's earlier record, since only a complete run reaches
  // stored_record.
  if (!legs) co_return std::unexpected(std::move(legs.error()));
  co_return stored_record(client, *legs, mb, n, size, size);
}

boost::asio::awaitable<CloudResult<SpeedtestRecord>> cloud_speedtest(const CloudClient& client, std::uint64_t parallel,
                                                                     PhaseFn on_phase) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const CloudClient https = single_stream(client);
  const std::uint64_t n = speedtest_streams(parallel);
  // Filled in by the lambda through its references and read again for the record once the run has
  // succeeded.
  std::uint64_t single_size = 0, per_stream = 0;
  auto measuring = in_scratch(https, [&](const fs::path& dir) -> boost::asio::awaitable<CloudResult<Legs>> {
    const std::string payload = (dir / "payload.bin").string();
    const std::string single = std::string(kRemoteFolder) + "/single";
    if (on_phase) on_phase("up1");
    // Calibration: 2, 8, then 32 MiB, until one upload takes 1.5 s.
    std::uint64_t calibrated = 0;
    double seconds = 0;
    for (const std::uint64_t c : {2 * kMiB, 8 * kMiB, 32 * kMiB}) {
      auto writing = write_scratch_file(payload, c);
      if (auto w = co_await std::move(writing); !w) co_return std::unexpected(std::move(w.error()));
      // The clock starts after the payload is written, so disk time does not lower the rate.
      const auto start = runtime::now();
      auto uploading = cloud_upload(https, payload, single);
      if (auto r = co_await std::move(uploading); !r) co_return std::unexpected(std::move(r.error()));
      // Size and time always belong to the same upload. If 2 MiB takes 0.3 s and 8 MiB takes 1.6
      // s, the loop stops with 8 MiB and 1.6 s, which makes a target of 25 MiB.
      calibrated = c;
      seconds = seconds_since(start);
      if (seconds >= 1.5) break;
    }
    const auto volume = speedtest_volume(calibrated, seconds, n);
    single_size = calibrated;
    // Skipped when the last calibration upload was already large enough, as with 32 MiB, the upper
    // limit of the target, or an upload that took five seconds or more. Its time then stands as
    // the single leg.
    if (calibrated < volume.target) {  // the single stream again, at about five seconds' worth
      auto writing = write_scratch_file(payload, volume.target);
      if (auto w = co_await std::move(writing); !w) co_return std::unexpected(std::move(w.error()));
      const auto start = runtime::now();
      auto uploading = cloud_upload(https, payload, single);
      if (auto r = co_await std::move(uploading); !r) co_return std::unexpected(std::move(r.error()));
      single_size = volume.target;
      seconds = seconds_since(start);
    }
    per_stream = volume.per_stream;
    // A file of its own, so payload.bin keeps the single object's bytes, which run_legs relies on
    // when it decides whether to rewrite it for QUIC.
    auto writing = write_scratch_file((dir / "payload-p.bin").string(), per_stream);
    if (auto w = co_await std::move(writing); !w) co_return std::unexpected(std::move(w.error()));
    const LegPlan plan{.single_size = single_size,
                       .single_time = seconds,
                       .parallel_payload = dir / "payload-p.bin",
                       .parallel_size = per_stream,
                       .quic_size = std::max<std::uint64_t>(volume.target, 16 * kMiB),
                       .on_phase = &on_phase};
    auto running = run_legs(client, https, dir, plan, n);
    co_return co_await std::move(running);
  });
  auto legs = co_await std::move(measuring);
  if (!legs) co_return std::unexpected(std::move(legs.error()));
  // The record's `mb` is rounded down to whole MiB, so 25.6 MiB is kept as 25, while the rates use
  // the exact byte counts.
  co_return stored_record(client, *legs, single_size < kMiB ? 1 : single_size / kMiB, n, single_size, per_stream);
}

}  // namespace nilvo::cloud
