// Whole-file transfer throughput (sender session -> receiver session, in one process) beside
// the raw throughput of the same link kind measured in the same run.
//
//   transfer_bench [GiB=4] [folder=$TMPDIR or /tmp] [links=https,quic] [destination folder]
//
// The destination folder (default: the source's folder) may be a tmpfs such as /dev/shm: the
// figures then measure the software rather than the destination disk. The header names the
// destination's file system.
//
// For HttpsLink and QuicLink (loopback testkit pairs): raw = 8 streams of plain bytes, the same
// total; transfer = one incompressible file, read from the page cache (it was just written) and
// written to a destination on the same disk. Then one compressible text file of the same size
// with zstd chunk compression. Prints MB/s, the ratio transfer/raw and the peak RSS; under
// each transfer, the receiver's time for the file itself (Hello to Done) beside the whole
// figure's time, and the CPU cores the process kept busy meanwhile (both peers).
// Before the links, the destination disk's own rate for what a received file asks of it: the
// file's size written in 4 MiB pieces, forced to disk every 64 MiB beside the writing and once
// more at the end (the receiver's resume journal saves and its final sync). A transfer can go
// no faster than the slower of link and disk, so each ratio is also given against that ceiling.
// The source and destination need twice the file size and 3 GiB to spare: with less free the size is
// cut down to fit, and a note says so.

#include "transport/quic/io_thread.hpp"
#include "runtime/named_thread.hpp"
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/recv/tests/support/two_peers.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "tests/testkit/link_pair.hpp"
#include "transport/byte_stream.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace nilvo;
using agent::test::LinkKind;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr int kRawStreams = 8;
constexpr std::size_t kRawBuf = 1 << 20;

using Clock = std::chrono::steady_clock;

double mb_per_s(std::uint64_t bytes, double secs) { return secs > 0 ? bytes / secs / 1e6 : 0; }

double cpu_secs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

std::uint64_t free_bytes(const fs::path& p) {
  struct statvfs v{};
  if (statvfs(p.c_str(), &v) != 0) return 0;
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

asio::awaitable<void> pump(transport::LinkPtr link, std::uint64_t bytes) {
  auto s = co_await link->open_bi();
  if (!s) {
    std::fprintf(stderr, "open_bi: %s\n", s.error().c_str());
    co_return;
  }
  std::vector<std::uint8_t> buf(kRawBuf, 0x5a);
  while (bytes > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buf.size()));
    auto w = co_await transport::write_all(*s->writer, std::span<const std::uint8_t>(buf.data(), n));
    if (!w) {
      std::fprintf(stderr, "write: %s\n", w.error().text.c_str());
      co_return;
    }
    bytes -= n;
  }
  auto f = co_await s->writer->finish();
  (void)f;
}

asio::awaitable<void> drain(transport::LinkReaderPtr r, std::atomic<std::uint64_t>& got) {
  std::vector<std::uint8_t> buf(kRawBuf);
  for (;;) {
    auto n = co_await r->read(buf);
    if (!n || *n == 0) co_return;
    got += *n;
  }
}

// 8 streams of plain bytes from dialer to listener; MB/s of what arrived.
double raw_rate(runtime::Runtime& rt, testkit::LinkPair& pair, std::uint64_t total, double& cores) {
  std::atomic<std::uint64_t> got{0};
  const auto t0 = Clock::now();
  const double cpu0 = cpu_secs();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<runtime::Task<void>> tasks;
    for (int i = 0; i < kRawStreams; ++i) tasks.push_back(runtime::spawn(ex, pump(pair.dialer, total / kRawStreams)));
    std::vector<transport::LinkWriterPtr> keep;  // the accepted streams' send halves stay open
    for (int i = 0; i < kRawStreams; ++i) {
      auto s = co_await pair.listener->accept_bi();
      if (!s) break;
      keep.push_back(std::move(s->writer));
      tasks.push_back(runtime::spawn(ex, drain(std::move(s->reader), got)));
    }
    for (auto& t : tasks) co_await t.join();
  }());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  cores = secs > 0 ? (cpu_secs() - cpu0) / secs : 0;
  if (got.load() != total / kRawStreams * kRawStreams) std::fprintf(stderr, "raw: only %llu bytes\n", (unsigned long long)got.load());
  return mb_per_s(got.load(), secs);
}

// MB/s of writing `bytes` of incompressible data into a new file below `dir` and forcing it to
// disk: the data is forced to disk every 64 MiB by a thread of its own while the writing goes
// on (the receiver's journal saves run beside its other streams' writes), and once more at the
// end before the clock stops (the receiver syncs the whole file before it answers Done).
double disk_rate(const fs::path& dir, std::uint64_t bytes) {
  constexpr std::size_t kPiece = 4 * kMiB;
  constexpr std::uint64_t kSyncEvery = 64 * kMiB;
  std::vector<std::uint64_t> words(kPiece / sizeof(std::uint64_t));
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& w : words) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    w = x;
  }
  const fs::path path = dir / "disk-rate.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> writing{true};
  std::atomic<bool> ok{true};
  const auto t0 = Clock::now();
  runtime::NamedThread syncer("bench-syncer", [&] {
    std::uint64_t synced = 0;
    while (writing.load()) {
      if (written.load() >= synced + kSyncEvery) {
        synced = written.load();
        if (::fdatasync(fd) != 0) ok = false;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  for (std::uint64_t done = 0; ok.load() && done < bytes;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, bytes - done));
    words[0] = done;  // no two pieces alike
    if (::pwrite(fd, words.data(), n, static_cast<off_t>(done)) != static_cast<ssize_t>(n)) ok = false;
    done += n;
    written = done;
  }
  writing = false;
  syncer.join();
  if (::fdatasync(fd) != 0) ok = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  fs::remove(path);
  return ok.load() ? mb_per_s(bytes, secs) : 0;
}

struct TransferFigure {
  double rate = 0;
  bool ok = false;
  double secs = 0;
  double file_ms = 0, cores = 0;
};

void print_breakdown(const TransferFigure& f) {
  std::printf("       transfer: file %.0f of %.0f ms, %.1f cores busy\n", f.file_ms, f.secs * 1e3, f.cores);
}

TransferFigure transfer_rate(runtime::Runtime& rt, testkit::LinkPair& pair, const fs::path& src, const fs::path& dst,
                             agent::SenderOptions options) {
  fs::remove_all(dst);
  fs::create_directories(dst);
  agent::test::TransferSetup setup{src, dst};
  setup.limit = std::chrono::seconds(3600);
  setup.sender_options = options;
  // Hashing the offer is not part of the figure: the harness hashes before the sender starts,
  // so the clock below starts when the hashed offer is handed over.
  std::chrono::steady_clock::time_point t0;
  double cpu0 = 0;
  setup.after_hash = [&] {
    t0 = Clock::now();
    cpu0 = cpu_secs();
  };
  auto out = agent::test::run_transfer(rt, pair, setup);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_secs() - cpu0;
  TransferFigure f;
  f.ok = out.receiver.has_value() && out.ready.size() == 1 && fs::exists(dst / src.filename()) &&
         fs::file_size(dst / src.filename()) == fs::file_size(src);
  if (!out.receiver) std::fprintf(stderr, "receiver: %s\n", out.receiver.error().c_str());
  f.rate = mb_per_s(fs::file_size(src), secs);
  f.secs = secs;
  f.cores = secs > 0 ? cpu / secs : 0;
  if (auto& p = out.receiver_progress) f.file_ms = static_cast<double>(p->last_file_ms.load());
  fs::remove_all(dst);
  return f;
}

testkit::LinkPair connect(runtime::Runtime& rt, LinkKind kind) {
  auto p = agent::test::make_pair(rt, kind);
  if (!p) {
    std::fprintf(stderr, "link pair: %s\n", p.error().c_str());
    std::exit(1);
  }
  return std::move(*p);
}

}  // namespace

int main(int argc, char** argv) {
  const auto printing = nilvo::runtime::print_events_to_stderr();
  std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4) * kGiB;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const std::string links = argc > 3 ? argv[3] : "https,quic";
  std::vector<LinkKind> kinds;
  for (LinkKind kind : {LinkKind::Https, LinkKind::Quic}) {
    if (links.find(agent::test::link_kind_name(kind)) != std::string::npos) kinds.push_back(kind);
  }
  const std::string tag = "nilvo-transfer-bench-" + std::to_string(::getpid());
  const fs::path root = base / tag;
  fs::create_directories(root);
  const bool own_dest = argc > 4;
  const fs::path dest_root = own_dest ? fs::path(argv[4]) / tag : root;
  fs::create_directories(dest_root);
  // Source and destination (side by side unless apart), with 3 GiB left over for everyone else.
  auto cut_to_fit = [&size](const fs::path& where, std::uint64_t copies) {
    const std::uint64_t avail = free_bytes(where);
    if (avail >= copies * size + 3 * kGiB) return;
    const std::uint64_t fit = avail > 3 * kGiB ? (avail - 3 * kGiB) / copies / (256 * kMiB) * (256 * kMiB) : 0;
    if (fit < size) {
      std::printf("note: only %.1f GiB free under %s: file size cut from %.2f to %.2f GiB\n", avail / double(kGiB),
                  where.c_str(), size / double(kGiB), fit / double(kGiB));
      size = fit;
    }
  };
  cut_to_fit(root, own_dest ? 1 : 2);
  if (own_dest) cut_to_fit(dest_root, 1);
  if (size == 0) {
    std::printf("not enough free space to run\n");
    return 1;
  }
  transport::quic::Engine quic_engine;  // the QUIC I/O threads, as the programs have them
  quic_engine.install();
  runtime::Runtime rt;
  std::printf("transfer_bench: %.2f GiB per file, %d raw streams, folder %s\n", size / double(kGiB), kRawStreams,
              root.c_str());

  const fs::path random_src = root / "src" / "random.bin";
  const fs::path text_src = root / "src" / "text.txt";
  const fs::path dst = dest_root / "dst";
  struct statfs sf{};
  const bool tmpfs = ::statfs(dest_root.c_str(), &sf) == 0 && sf.f_type == TMPFS_MAGIC;
  std::printf("destination folder %s%s\n", dest_root.c_str(),
              tmpfs ? " (tmpfs: the figures leave the disk out)" : "");
  agent::test::write_file(random_src, size, 0);  // now in the page cache
  const double disk = disk_rate(dest_root, size);
  std::printf("destination disk: %.0f MB/s (written and forced to disk)\n", disk);
  std::printf("%-6s %12s %14s %8s %14s\n", "link", "raw MB/s", "transfer MB/s", "ratio", "vs min(raw,disk)");
  std::vector<double> random_rates;
  for (LinkKind kind : kinds) {
    double raw = 0;
    double raw_cores = 0;
    {
      auto pair = connect(rt, kind);
      raw = raw_rate(rt, pair, size, raw_cores);
    }
    auto pair = connect(rt, kind);
    auto t = transfer_rate(rt, pair, random_src, dst, {});
    random_rates.push_back(t.rate);
    const double ceiling = disk > 0 ? std::min(raw, disk) : raw;
    std::printf("%-6s %12.0f %14.0f %7.0f%% %13.0f%%%s\n", agent::test::link_kind_name(kind), raw, t.rate,
                raw > 0 ? 100.0 * t.rate / raw : 0.0, ceiling > 0 ? 100.0 * t.rate / ceiling : 0.0,
                t.ok ? "" : "  (TRANSFER FAILED)");
    std::printf("       raw: %.1f cores busy\n", raw_cores);
    print_breakdown(t);
    std::fflush(stdout);
  }
  fs::remove(random_src);

  agent::test::write_file(text_src, size, 1);
  agent::SenderOptions zstd;
  zstd.codec = agent::Codec::Zstd;
  std::printf("compressible text, zstd:\n");
  std::size_t k = 0;
  for (LinkKind kind : kinds) {
    auto pair = connect(rt, kind);
    auto t = transfer_rate(rt, pair, text_src, dst, zstd);
    std::printf("%-6s %27.0f   %s incompressible%s\n", agent::test::link_kind_name(kind), t.rate,
                t.rate > random_rates[k] ? "faster than" : "NOT faster than", t.ok ? "" : "  (TRANSFER FAILED)");
    print_breakdown(t);
    std::fflush(stdout);
    ++k;
  }
  std::printf("peak RSS: %ld MiB\n", peak_rss_mib());
  fs::remove_all(root);
  if (own_dest) fs::remove_all(dest_root);
  return 0;
}
