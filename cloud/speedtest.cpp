#include "cloud/speedtest.hpp"

#include "cloud/files.hpp"
#include "cloud/transfer.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <unistd.h>

// GCC 12 pairs asio's coroutine-frame allocation with its matching delete wrongly when both are
// inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nilvo::cloud {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRemoteFolder = ".nilvo-speedtest";

double seconds_since(Clock::time_point start) {
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return s < 0.000001 ? 0.000001 : s;
}

// Runs the transfers together; the failure of the lowest index, if any.
template <class MakeWork>
boost::asio::awaitable<CloudResult<void>> run_together(std::uint64_t n, MakeWork make) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::Task<CloudResult<void>>> tasks;
  for (std::uint64_t i = 0; i < n; ++i) tasks.push_back(runtime::spawn(ex, make(i)));
  std::optional<CloudError> first;
  for (auto& t : tasks) {
    auto joining = t.join();
    auto r = co_await std::move(joining);
    if (!first && (!r || !*r)) first = r ? std::move(r->error()) : CloudError::message("transfer task ended");
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return CloudResult<void>{};
}

struct Legs {
  double t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  std::optional<std::string> protocol;
  std::optional<double> quic_up_bps;
};

boost::asio::awaitable<CloudResult<Legs>> run_legs(const CloudClient& caller, const CloudClient& https,
                                                   const fs::path& dir, std::uint64_t size, std::uint64_t n) {
  Legs legs;
  const std::string payload = (dir / "payload.bin").string();
  const std::string single = std::string(kRemoteFolder) + "/single";
  auto remote = [](std::uint64_t i) { return fmt::format("{}/p{}", kRemoteFolder, i); };

  auto start = Clock::now();
  auto up1 = cloud_upload(https, payload, single);
  if (auto r = co_await std::move(up1); !r) co_return std::unexpected(std::move(r.error()));
  legs.t1 = seconds_since(start);

  start = Clock::now();
  auto upn = run_together(n, [&](std::uint64_t i) { return cloud_upload(https, payload, remote(i)); });
  if (auto r = co_await std::move(upn); !r) co_return std::unexpected(std::move(r.error()));
  legs.t2 = seconds_since(start);

  start = Clock::now();
  auto dn1 = cloud_download(https, single, dir / "single.bin");
  if (auto r = co_await std::move(dn1); !r) co_return std::unexpected(std::move(r.error()));
  legs.t3 = seconds_since(start);

  start = Clock::now();
  auto dnn = run_together(n, [&](std::uint64_t i) {
    return cloud_download(https, remote(i), dir / fmt::format("out{}.bin", i));
  });
  if (auto r = co_await std::move(dnn); !r) co_return std::unexpected(std::move(r.error()));
  legs.t4 = seconds_since(start);

  legs.protocol = cloud_locked_label(caller);
  if (caller.quic) {
    CloudClient quic = caller;
    quic.quic = true;
    quic.quic_force = true;
    quic.parallel = 1;
    quic.parallel_fixed = true;
    start = Clock::now();
    auto up = cloud_upload(quic, payload, std::string(kRemoteFolder) + "/quic");
    auto r = co_await std::move(up);
    const double t5 = seconds_since(start);
    auto label = cloud_locked_label(caller);
    if (r && label && label->find("QUIC") != std::string::npos) legs.quic_up_bps = static_cast<double>(size) / t5;
  }
  co_return legs;
}

}  // namespace

std::uint64_t speedtest_object_size(std::uint64_t mb) {
  const std::uint64_t m = mb == 0 ? 1 : mb;
  return m > (UINT64_MAX >> 20) ? UINT64_MAX : m << 20;
}

std::uint64_t speedtest_streams(std::uint64_t parallel) { return std::clamp<std::uint64_t>(parallel, 1, 16); }

boost::asio::awaitable<CloudResult<SpeedtestRecord>> cloud_speedtest(const CloudClient& client, std::uint64_t mb,
                                                                     std::uint64_t parallel) {
  CloudClient https = client;
  https.quic = false;
  https.quic_force = false;
  https.parallel = 1;
  https.parallel_fixed = true;
  const std::uint64_t size = speedtest_object_size(mb);
  const std::uint64_t n = speedtest_streams(parallel);
  // The payload is written in pieces, so a size the memory cannot hold at once still works;
  // a size beyond what the disk takes fails as a temp-file error.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const fs::path dir = fs::temp_directory_path() / fmt::format("nilvo-cloud-st-{}-{:016x}", ::getpid(), rng());
  std::error_code ec;
  if (!fs::create_directory(dir, ec) || ec) {
    co_return std::unexpected(CloudError::message(
        "speedtest scratch dir: " + (ec ? core::IoError::from_code(ec).text : std::string("File exists"))));
  }
  fs::permissions(dir, fs::perms::owner_all, ec);

  auto writing = write_scratch_file((dir / "payload.bin").string(), size);
  auto legs = co_await std::move(writing);
  CloudResult<Legs> result = std::unexpected(CloudError::message(""));
  if (!legs) {
    result = std::unexpected(std::move(legs.error()));
  } else {
    auto running = run_legs(client, https, dir, size, n);
    result = co_await std::move(running);
    auto cleaning = cloud_rm(https, std::string(kRemoteFolder), true);
    (void)co_await std::move(cleaning);
  }
  auto removing = runtime::run_blocking([dir] {
    std::error_code e;
    fs::remove_all(dir, e);
  });
  co_await std::move(removing);
  if (!result) co_return std::unexpected(std::move(result.error()));

  SpeedtestRecord record;
  record.mb = mb;
  record.parallel = n;
  const double s = static_cast<double>(size);
  record.single_up_bps = s / result->t1;
  record.parallel_up_bps = static_cast<double>(n) * s / result->t2;
  record.single_down_bps = s / result->t3;
  record.parallel_down_bps = static_cast<double>(n) * s / result->t4;
  record.protocol = result->protocol;
  record.quic_up_bps = result->quic_up_bps;
  // `at` stays 0 when the record could not be stored.
  if (update_cloud_state(client.base_url, record)) record.at = stored_speedtest(client.base_url).value_or(record).at;
  co_return record;
}

}  // namespace nilvo::cloud
