/*
 * Measures how fast this machine writes and reads a disk, hashes with BLAKE3, encrypts with two
 * AEAD ciphers and, on request, sends data to itself over QUIC. benchmark_report drives the run:
 * the disk, hash and cipher stages go one after another to the blocking pool, the QUIC stage runs
 * as coroutines, and their rates fill one BenchReport. The first stage that fails ends the run
 * with its error. The ceiling and droop functions derive figures from the measured rates, and
 * store_bench_report puts a report into the settings. Test data is reproducible BLAKE3 output from
 * bench_label_stream.
 */
#include "speedtest/benchmark.hpp"

#include "core/blake3_tree.hpp"
#include "core/crypto.hpp"
#include "core/strict_json.hpp"
#include "platform/descriptors.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/parallel_for.hpp"
#include "settings/app_settings.hpp"
#include "runtime/timer.hpp"
#include "runtime/task.hpp"
#include "transport/byte_stream.hpp"
#include "transport/cert.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/udp_socket.hpp"
#include "transport/quic_link.hpp"
#include "transport/tls_policy.hpp"
#include "transport/udp.hpp"

#include "blake3.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace nilvo::speedtest {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// Must stay a multiple of 4096 for direct I/O, and must divide the 64 MiB buffer of
// bench_hash_pass evenly, or the last piece there would reach past the buffer's end.
constexpr std::size_t kBlock = 4 * 1024 * 1024;
constexpr std::size_t kRandBlock = 64 * 1024;

double seconds_since(Clock::time_point start) {
  // The floor of one millisecond keeps the rates finite when a stage ends within the clock's
  // resolution, since callers divide by this value.
  return std::max(std::chrono::duration<double>(runtime::now() - start).count(), 0.001);
}

std::string sys_error(int e) { return std::strerror(e); }

// A buffer aligned to 4096 bytes, filled with pseudo-random bytes (so no layer can compress it).
struct AlignedBuffer {
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up to whole
  // 4096-byte pages and one more is added: n = 5000 allocates 8192 + 4096 = 12288 bytes. size
  // keeps the requested n.
  explicit AlignedBuffer(std::size_t n)
      : size(n), data(static_cast<std::uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096 + 4096)), &std::free) {
    if (!data) throw std::bad_alloc();
  }
  std::size_t size;
  std::unique_ptr<std::uint8_t, decltype(&std::free)> data{nullptr, &std::free};
};

// `n` bytes on a 4096-byte boundary, the same on every call: the start of bench_label_stream
// of "nilvo-bench-garbage".
AlignedBuffer bench_filler_buffer(std::size_t n) {
  AlignedBuffer out(n);
  bench_label_stream("nilvo-bench-garbage", std::span<std::uint8_t>(out.data.get(), n));
  return out;
}

// Owns a file descriptor and closes it on destruction. A negative value from a failed open may be
// stored and is not closed; copying is deleted because two owners would close the same descriptor
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Deletes scratch files that earlier runs left in dir, recognised by the name bench_disk_stage
// gives them. The age limit of one hour spares the file of another benchmark that may be running
// now. Errors are swallowed, since a failed cleanup need not stop the measurement.
void remove_stale_scratch(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::from_sys(runtime::wall_now());
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 12 || !name.starts_with("nilvo-bench-") || !name.ends_with(".tmp")) continue;
    std::error_code e2;
    const auto written = it->last_write_time(e2);
    // A file dated in the future has no usable age, so it is left alone.
    if (e2 || written > now) continue;
    if (now - written > std::chrono::seconds(3600)) fs::remove(it->path(), e2);
  }
}

struct RandResult {
  double bps = 0;
  double iops = 0;
};

// One worker of the random phase: random 64 KiB reads or writes at 64 KiB-aligned offsets until
// 2 seconds after `start` (or the cancel flag); the requests it completed, or its error.
std::expected<std::uint64_t, std::string> rand_io_worker(const fs::path& path, std::uint64_t blocks, bool write,
                                                         const std::atomic<bool>* cancel, Clock::time_point start,
                                                         std::size_t index) {
  // O_DIRECT goes around the page cache and O_DSYNC holds each write until the data has reached
  // the storage, so the requests measure the device and not memory. O_DIRECT is also why the
  // buffer, the length and the offsets are aligned.
  Fd fd(::open(path.c_str(), (write ? O_WRONLY | O_DSYNC : O_RDONLY) | O_DIRECT | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected("open: " + sys_error(errno));
  AlignedBuffer buf = bench_filler_buffer(kRandBlock);
  // Seeded from the system's random source: other offsets on every run and in every worker.
  std::random_device seed;
  std::mt19937_64 gen((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^ index);
  // blocks must be at least 1, as blocks - 1 would wrap around at zero. The smallest disk stage
  // writes 64 MiB, which gives 1024 blocks.
  std::uniform_int_distribution<std::uint64_t> pick(0, blocks - 1);
  std::uint64_t ops = 0;
  // The time limit is checked between requests, so a worker may run past 2 seconds by the length
  // of its last request. All workers count from the same start.
  while (std::chrono::duration<double>(runtime::now() - start).count() < 2.0 && !(cancel && cancel->load())) {
    const auto offset = static_cast<off_t>(pick(gen) * kRandBlock);
    const ssize_t n = write ? ::pwrite(fd.get(), buf.data.get(), kRandBlock, offset)
                            : ::pread(fd.get(), buf.data.get(), kRandBlock, offset);
    if (n < 0) {
      // An interrupted call is not counted and draws a new offset on the next round.
      if (errno == EINTR) continue;
      return std::unexpected((write ? "rand write: " : "rand read: ") + sys_error(errno));
    }
    ++ops;
  }
  return ops;
}

// Four workers against the file at once for 2 seconds: the bytes and requests per second they
// completed together, or the first worker's error in start order.
std::expected<RandResult, std::string> benchmark_worker_threads(const fs::path& path, std::uint64_t blocks, bool write,
                                                                const std::atomic<bool>* cancel) {
  constexpr std::size_t kWorkers = 4;
  std::vector<std::expected<std::uint64_t, std::string>> results(kWorkers);
  const auto start = runtime::now();
  runtime::parallel_for(kWorkers, kWorkers, [&](std::size_t index, std::size_t) {
    try {
      // Each worker writes to its own element of results, so no lock is needed.
      results[index] = rand_io_worker(path, blocks, write, cancel, start, index);
    } catch (...) {
      results[index] = std::unexpected(std::string("worker panicked"));
    }
  });
  // Taken after all workers have returned, so requests that ran past the 2 seconds are divided by
  // the time they really took.
  const double elapsed = seconds_since(start);
  std::uint64_t total = 0;
  for (const auto& r : results) {
    if (!r) return std::unexpected(r.error());
    total += *r;
  }
  // For example, 20000 requests in 2.0 seconds make 10000 requests per second and 20000 * 65536 /
  // 2.0 = 655360000 bytes per second.
  return RandResult{static_cast<double>(total) * kRandBlock / elapsed, static_cast<double>(total) / elapsed};
}

}  // namespace

// BLAKE3 can produce output of any length, so one short label fills the whole span. The same label
// gives the same bytes, and a shorter span gets the beginning of a longer one.
void bench_label_stream(std::string_view label, std::span<std::uint8_t> out) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, label.data(), label.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
}

// Sizes outside 64 MiB to 64 GiB are moved to the nearer limit without an error, so 0 becomes 64.
std::uint64_t bench_mib(std::uint64_t mb) { return std::clamp<std::uint64_t>(mb, 64, 65536); }

std::string bench_rate_text(double bps) {
  // Units are decimal: 1.5e9 gives "1.50 GB/s" and 8.5e8 gives "850 MB/s". The choice is made
  // before rounding, so 9.996e8 still prints as "1000 MB/s".
  if (bps >= 1e9) return fmt::format("{:.2f} GB/s", bps / 1e9);
  return fmt::format("{:.0f} MB/s", bps / 1e6);
}

// Repeats the write until the whole block is out, since a single call may accept only part of it.
// With a block of 100 bytes and a first result of 60, the second call gets the 40 bytes from
// offset 60. The callback follows the convention of write(2): a negative result leaves the reason
// in errno.
std::expected<void, std::string> bench_write_block(const BenchWrite& write, std::span<const std::uint8_t> block) {
  std::size_t done = 0;
  while (done < block.size()) {
    const std::int64_t n = write(block.data() + done, block.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("write: " + sys_error(errno));
    // A result of zero is an error, because retrying without progress could loop forever.
    if (n == 0) return std::unexpected(std::string("write: failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes a scratch file in sequence, reads it back in sequence, then runs the random reads and
// random writes over the same file. It blocks its thread for the whole time. The cancel flag may
// be null; it is checked before each sequential block and between random requests.
std::expected<DiskBench, std::string> bench_disk_stage(const fs::path& dir, std::uint64_t mib,
                                                       const std::atomic<bool>* cancel) {
  remove_stale_scratch(dir);
  mib = bench_mib(mib);
  const std::uint64_t target = mib * 1024 * 1024;
  // The process id keeps the files of benchmarks running at the same time apart.
  const fs::path path = dir / ("nilvo-bench-" + std::to_string(::getpid()) + ".tmp");
  AlignedBuffer block = bench_filler_buffer(kBlock);
  // Deletes the scratch file on every way out of the block below, cancellation and errors
  // included. It holds a reference, so path must outlive it.
  struct Remove {
    const fs::path& p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  };
  DiskBench out;
  {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_DSYNC | O_CLOEXEC, 0600));
    if (!fd.ok()) {
      return std::unexpected("create " + path.string() + ": " + sys_error(errno) +
                             " (unbuffered I/O \xE2\x80\x94 a filesystem without O_DIRECT support, e.g. tmpfs, cannot give "
                             "honest numbers; pick another --path)");
    }
    Remove cleanup{path};
    // Seconds from the start of writing to the end of each block, so the values are cumulative and
    // the time of a stretch of blocks is a difference of two entries.
    std::vector<double> times;
    std::uint64_t written = 0;
    const auto start = runtime::now();
    while (written < target) {
      if (cancel && cancel->load()) return std::unexpected(std::string("cancelled"));
      const int out_fd = fd.get();
      auto wrote = bench_write_block(
          [out_fd](const std::uint8_t* data, std::size_t len) -> std::int64_t { return ::write(out_fd, data, len); },
          std::span<const std::uint8_t>(block.data.get(), kBlock));
      if (!wrote) return std::unexpected(std::move(wrote.error()));
      // Whole blocks are written, so the file can be larger than asked for: 65 MiB needs 17 blocks
      // and ends at 68 MiB. The rates use written, not target.
      written += kBlock;
      times.push_back(std::chrono::duration<double>(runtime::now() - start).count());
    }
    // Runs before the elapsed time is read, so the cost of the final flush is part of the write
    // rate.
    if (::fsync(fd.get()) != 0) return std::unexpected("sync: " + sys_error(errno));
    out.write_bps = static_cast<double>(written) / seconds_since(start);
    const std::size_t n = times.size();
    // Head and tail are the first and last tenth of the blocks. For 1024 MiB there are n = 256
    // blocks and k = 25: the head is 100 MiB over times[24], the tail 100 MiB over times[255] -
    // times[230]. A tail slower than the head shows a drive whose fast cache has filled up.
    const std::size_t k = std::max<std::size_t>(1, n / 10);
    out.write_head_bps = static_cast<double>(k * kBlock) / std::max(times[k - 1], 0.001);
    out.write_tail_bps = n < 2 ? out.write_bps
                               : static_cast<double>(k * kBlock) / std::max(times[n - 1] - times[n - 1 - k], 0.001);

    // A second descriptor with O_DIRECT, so the data comes from the device and not from pages
    // still held in memory.
    Fd rd(::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
    if (!rd.ok()) return std::unexpected("open " + path.string() + ": " + sys_error(errno));
    std::uint64_t read = 0;
    const auto rstart = runtime::now();
    for (;;) {
      if (cancel && cancel->load()) return std::unexpected(std::string("cancelled"));
      // Reads into the buffer that supplied the writes. Its contents are lost, which is fine
      // because the random workers make their own.
      const ssize_t got = ::read(rd.get(), block.data.get(), kBlock);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected("read: " + sys_error(errno));
      if (got == 0) break;
      read += static_cast<std::uint64_t>(got);
    }
    out.read_bps = static_cast<double>(read) / seconds_since(rstart);

    // The number of 64 KiB positions the workers can choose from; staying below it keeps the
    // random writes inside the existing file.
    const std::uint64_t blocks = written / kRandBlock;
    auto reads = benchmark_worker_threads(path, blocks, false, cancel);
    if (!reads) return std::unexpected(reads.error());
    auto writes = benchmark_worker_threads(path, blocks, true, cancel);
    if (!writes) return std::unexpected(writes.error());
    out.rand_read_bps = reads->bps;
    out.rand_read_iops = reads->iops;
    out.rand_write_bps = writes->bps;
    out.rand_write_iops = writes->iops;
  }
  return out;
}

// Hashes a 64 MiB buffer in independent 4 MiB pieces, as often as needed to reach the requested
// amount. Filling the buffer happens before the clock starts.
double bench_hash_pass(std::uint64_t mib) {
  mib = bench_mib(mib);
  constexpr std::size_t kBuffer = 64 * 1024 * 1024;
  std::vector<std::uint8_t> buf(kBuffer);
  bench_label_stream("nilvo-bench-hash", buf);
  const std::uint64_t target = mib * 1024 * 1024;
  std::uint64_t hashed = 0;
  volatile std::uint8_t sink = 0;  // keeps the hashing from being optimised away
  const auto start = runtime::now();
  while (hashed < target) {
    for (std::size_t off = 0; off < kBuffer; off += kBlock) {
      auto h = core::blake3_hash(std::span<const std::uint8_t>(buf.data() + off, kBlock));
      sink = static_cast<std::uint8_t>(sink ^ h[0]);
    }
    // Counts whole passes over the buffer: a request for 100 MiB hashes 128 MiB, and the rate is
    // based on those 128.
    hashed += kBuffer;
  }
  return static_cast<double>(hashed) / seconds_since(start);
}

std::expected<double, std::string> bench_aead_stage(BenchAead aead, std::uint64_t mib) {
  mib = bench_mib(mib);
  constexpr std::size_t kRecord = 1350;
  // A constant key: it protects nothing.
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const EVP_CIPHER* cipher = aead == BenchAead::Aes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  // The cipher and key are set once here; the loop then changes only the nonce, so the key setup
  // is not repeated or timed for every record.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) != 1) {
    return std::unexpected(std::string("aead key"));
  }
  std::vector<std::uint8_t> record(kRecord);
  bench_label_stream("nilvo-bench-crypto", record);
  // Division rounded up. For 64 MiB, 67108863 / 1350 is 49710, plus 1 makes 49711 records, a
  // little more than 64 MiB. The rate counts the full records.
  const std::uint64_t records = (mib * 1024 * 1024 - 1) / kRecord + 1;
  std::array<std::uint8_t, 16> tag{};
  const auto start = runtime::now();
  for (std::uint64_t i = 0; i < records; ++i) {
    std::array<std::uint8_t, 12> nonce{};
    // The record number goes into the first eight nonce bytes, lowest byte first, and the last
    // four stay zero: record 258 starts with 02 01. This gives each record its own nonce under the
    // one key, as both ciphers require.
    for (int b = 0; b < 8; ++b) nonce[b] = static_cast<std::uint8_t>(i >> (8 * b));
    int len = 0;
    // A full seal per record: set the nonce, encrypt in place, finish, fetch the 16-byte tag.
    // Because the encryption is in place, each record's output is the next one's input.
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), record.data(), &len, record.data(), static_cast<int>(kRecord)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), record.data() + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) != 1) {
      return std::unexpected(std::string("aead seal"));
    }
  }
  return static_cast<double>(records * kRecord) / seconds_since(start);
}

namespace {

namespace asio = boost::asio;
namespace quic = transport::quic;

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  runtime::Timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits for `task` at most `limit`; false on the time limit.
template <class T>
asio::awaitable<std::optional<runtime::JoinResult<T>>> join_within(runtime::Task<T>& task, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Timer timer(co_await asio::this_coro::executor, limit);
  auto joining = task.join();
  auto timing = timer.async_wait(asio::use_awaitable);
  // Whichever finishes first wins and the other wait is cancelled; index 1 is the timer. An empty
  // result therefore means that the time ran out, while a failure of the task itself arrives
  // inside the JoinResult.
  auto first = co_await (std::move(joining) || std::move(timing));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

asio::awaitable<void> drain_stream(std::shared_ptr<transport::BiStream> stream, Counter received) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await stream->reader->read(buf);
    // The end of the stream and a read error both end the reader; what it has counted so far stays
    // in received.
    if (!n || *n == 0) co_return;
    received->fetch_add(*n);
  }
}

// Accepts every stream of the server side and reads each to its end.
asio::awaitable<void> bench_loopback_sink(std::shared_ptr<transport::QuicLink> link, Counter received) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::Task<void>> readers;
  for (;;) {
    auto s = co_await link->accept_bi();
    // Accepting fails once the connection is closed, which is the way out of this loop. The
    // readers are then joined, so when this task ends no stream is still being counted.
    if (!s) break;
    readers.push_back(runtime::spawn(ex, drain_stream(std::make_shared<transport::BiStream>(std::move(*s)), received)));
  }
  for (auto& r : readers) (void)co_await r.join();
}

// The first incoming connection of `server`, its handshake done.
asio::awaitable<std::expected<quic::Connection, std::string>> bench_loopback_accept(quic::Endpoint server) {
  auto c = co_await server.accept();
  if (!c) co_return std::unexpected(c.error() == "endpoint closed" ? std::string("closed") : "accept: " + c.error());
  co_return std::move(*c);
}

// Writes the payload again and again until a write fails.
asio::awaitable<void> bench_loopback_writer(std::shared_ptr<transport::SlottedBiStream> stream,
                                      std::shared_ptr<const AlignedBuffer> payload) {
  for (;;) {
    // All writers send from one shared buffer, and each holds a reference that keeps it alive
    // while its write is under way.
    auto wrote = co_await transport::write_all(*stream->writer, std::span<const std::uint8_t>(payload->data.get(), payload->size));
    if (!wrote) co_return;
  }
}

}  // namespace

// Opens, marks, binds and prepares a UDP socket, then gives it to a server endpoint. The steps
// share one error code, so a failed open skips the bind and its own error is the one reported.
std::expected<quic::Endpoint, std::string> quic_server_endpoint(const asio::any_io_executor& ex,
                                                               const quic::UdpEndpoint& local, quic::ServerConfig server) {
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) (void)platform::close_on_exec(socket.native_handle());
  if (!ec) socket.bind(local, ec);
  if (ec) return std::unexpected(static_cast<std::error_code>(ec).message());  // the socket closes with it
  if (auto ready = transport::prepare_adopted_udp_socket(socket); !ready) return std::unexpected(ready.error().text);
  return quic::Endpoint::create(quic::UdpPacketSocket::adopt(std::move(socket)), std::move(server));
}

std::expected<quic::Endpoint, std::string> quic_client_endpoint(const asio::any_io_executor& ex) {
  auto socket = transport::any_udp_socket(ex, 0);
  if (!socket) return std::unexpected(socket.error().text);
  (void)transport::tune_udp_buffers(*socket);
  return quic::Endpoint::create(quic::UdpPacketSocket::adopt(std::move(*socket)));
}

boost::asio::awaitable<std::expected<double, std::string>> loopback_quic_rate(std::uint64_t secs) {
  using namespace asio::experimental::awaitable_operators;
  // The measuring time stays within 1 to 20 seconds: 0 becomes 1 and 60 becomes 20.
  const std::uint64_t window = secs == 0 ? 1 : std::min<std::uint64_t>(secs, 20);
  auto a = transport::self_signed_cert();
  if (!a) co_return std::unexpected(a.error());
  auto b = transport::self_signed_cert();
  if (!b) co_return std::unexpected(b.error());
  // Each side presents its own certificate and is given the other's fingerprint: the server has b
  // and expects a, the client below has a and expects b. Swapping one pair alone would break the
  // match.
  auto server_config = quic::quic_server_config(*b, a->fingerprint);
  if (!server_config) co_return std::unexpected(server_config.error());
  auto ex = co_await asio::this_coro::executor;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  auto server = quic_server_endpoint(ex, quic::UdpEndpoint(loopback, 0), std::move(*server_config));
  if (!server) co_return std::unexpected(server.error());
  const auto port = server->local_endpoint().port();
  if (port == 0) co_return std::unexpected(std::string("local addr: no port bound"));
  // Accepting runs as its own task so that it can progress while this coroutine is waiting for the
  // client to connect.
  auto accepting = runtime::spawn(ex, bench_loopback_accept(*server));
  auto client_config = quic::quic_client_config(*a, b->fingerprint);
  if (!client_config) co_return std::unexpected("connect: " + client_config.error());
  auto client = quic_client_endpoint(ex);
  if (!client) co_return std::unexpected("connect: " + client.error());
  runtime::Timer limit(ex, std::chrono::seconds(10));
  const quic::UdpEndpoint remote(loopback, port);  // connect keeps a reference: a named endpoint
  auto connecting = client->connect(remote, *client_config);
  auto timing = limit.async_wait(asio::use_awaitable);
  auto dialled = co_await (std::move(connecting) || std::move(timing));
  if (dialled.index() == 1) co_return std::unexpected(std::string("connect: timeout"));
  auto conn = std::get<0>(std::move(dialled));
  if (!conn) co_return std::unexpected("connect: " + conn.error());
  auto accepted = co_await join_within(accepting, std::chrono::seconds(10));
  // Three results are nested here and unwrapped in order: the time limit, the outcome of the task,
  // then the accepted connection or its error text.
  if (!accepted) co_return std::unexpected(std::string("accept: timeout"));
  if (!*accepted) co_return std::unexpected(std::string("accept task: failed"));
  auto server_conn = std::move(**accepted);
  if (!server_conn) co_return std::unexpected(server_conn.error());

  auto client_link = std::make_shared<transport::QuicLink>(*conn, *client);
  auto server_link = std::make_shared<transport::QuicLink>(*server_conn, *server);
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto sink = runtime::spawn(ex, bench_loopback_sink(server_link, received));
  auto payload = std::make_shared<const AlignedBuffer>(bench_filler_buffer(kBlock));
  std::vector<runtime::Task<void>> writers;
  for (int i = 0; i < 8; ++i) {
    auto opened = co_await transport::open_bi_inner(*client_link);
    if (!opened) co_return std::unexpected("open_bi: " + opened.error());
    writers.push_back(runtime::spawn(ex, bench_loopback_writer(std::make_shared<transport::SlottedBiStream>(std::move(*opened)), payload)));
  }
  // The first 300 ms let the connection get up to speed and are left out: the counter is read
  // after them, and only the increase from there on is used.
  co_await sleep_for(std::chrono::milliseconds(300));
  const std::uint64_t start = received->load();
  const auto t0 = runtime::now();
  co_await sleep_for(std::chrono::seconds(window));
  const std::uint64_t end = received->load();
  // The real length of the window, since a timer can fire later than asked.
  const double elapsed = seconds_since(t0);
  const std::string done = "done";
  const auto reason = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(done.data()), done.size());
  // The writers stop only when a write fails, and the sink when accepting fails, so the links must
  // be closed before the joins below.
  client_link->close(0, reason);
  server_link->close(0, reason);
  // The wait for each task is limited to 5 seconds, so one that does not stop cannot hold back the
  // result indefinitely.
  for (auto& w : writers) (void)co_await join_within(w, std::chrono::seconds(5));
  (void)co_await join_within(sink, std::chrono::seconds(5));
  co_return static_cast<double>(end - start) / elapsed;
}

namespace {

// A rate that is not a number never wins the minimum.
double least_rate(std::initializer_list<double> values) {
  double best = std::numeric_limits<double>::quiet_NaN();
  for (double v : values) {
    // The first real number replaces the initial NaN and smaller ones replace it in turn: {3e9,
    // NaN, 2e9} gives 2e9. If no value is a number, the result is NaN.
    if (!std::isnan(v) && (std::isnan(best) || v < best)) best = v;
  }
  return best;
}

template <class Fn>
asio::awaitable<std::expected<std::invoke_result_t<Fn>, std::string>> bench_blocking(Fn fn) {
  // Turns an exception derived from std::exception into an error text. When fn itself returns an
  // expected, the result is nested: the outer level tells whether the call ran to its end, the
  // inner one what it returned.
  try {
    auto running = runtime::run_blocking(std::move(fn));
    co_return co_await std::move(running);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("benchmark task: ") + e.what());
  }
}

// The AEAD stage on the blocking pool: its rate, its error, or the task's failure.
asio::awaitable<std::expected<double, std::string>> run_aead_stage(BenchAead aead, std::uint64_t mib) {
  auto sealing = bench_blocking([aead, mib] { return bench_aead_stage(aead, mib); });
  auto rate = co_await std::move(sealing);
  // Joins the two error levels into one, so the caller needs a single check.
  if (!rate) co_return std::unexpected(rate.error());
  co_return *rate;
}

std::uint64_t unix_millis() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::wall_now().time_since_epoch()).count();
  // A clock set before 1970 gives 0, as a negative count would become a huge unsigned number.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace

// A transfer cannot outrun its slowest stage. With reading at 3 GB/s, hashing at 2 GB/s and AES at
// 5 GB/s, the ceiling is 2 GB/s. The ChaCha20 and loopback rates are not considered.
double bench_send_ceiling(const BenchReport& r) { return least_rate({r.disk.read_bps, r.hash_bps, r.crypto_bps}); }
double bench_recv_ceiling(const BenchReport& r) { return least_rate({r.disk.write_bps, r.hash_bps, r.crypto_bps}); }
double bench_write_droop(const DiskBench& d) {
  // Written as a negation so that NaN is caught along with zero and negative rates.
  if (!(d.write_head_bps > 0)) return 0;
  // The share of speed lost between head and tail: 2.0 GB/s falling to 0.5 GB/s gives 0.75. A tail
  // faster than the head gives 0, not a negative droop.
  return std::max(0.0, 1.0 - d.write_tail_bps / d.write_head_bps);
}

asio::awaitable<std::expected<BenchReport, std::string>> benchmark_report(BenchRun run) {
  BenchReport report;
  report.mib = run.mib;
  report.dir = run.dir.string();
  // The callback sees the report as it stands, so at a Done step that stage's result is already
  // filled in. Each result must therefore be stored before its Done step is announced.
  const auto step = [&run, &report](BenchStep s) {
    if (run.on_step) run.on_step(s, report);
  };
  const auto dir = run.dir;
  const auto mib = run.mib;
  const auto cancel = run.cancel;

  step(BenchStep::DiskStart);
  // The lambda holds its own copies of the directory and the cancel flag's pointer, so the stage
  // on the pool thread does not depend on run. This is the one stage that receives the flag.
  auto disking = bench_blocking([dir, mib, cancel] { return bench_disk_stage(dir, mib, cancel.get()); });
  auto disk = co_await std::move(disking);
  // The outer check is for an exception in the task, the inner one for an error the stage
  // returned.
  if (!disk) co_return std::unexpected(disk.error());
  if (!*disk) co_return std::unexpected((*disk).error());
  report.disk = **disk;
  step(BenchStep::DiskDone);

  step(BenchStep::HashStart);
  auto hashing = bench_blocking([mib] { return bench_hash_pass(mib); });
  auto hash = co_await std::move(hashing);
  if (!hash) co_return std::unexpected(hash.error());
  report.hash_bps = *hash;
  step(BenchStep::HashDone);

  for (const BenchAead aead : {BenchAead::Aes256Gcm, BenchAead::ChaCha20Poly1305}) {
    const bool aes = aead == BenchAead::Aes256Gcm;
    step(aes ? BenchStep::AesStart : BenchStep::ChachaStart);
    auto sealing = run_aead_stage(aead, mib);
    auto rate = co_await std::move(sealing);
    if (!rate) co_return std::unexpected(rate.error());
    if (aes) report.crypto_bps = *rate;
    else report.crypto_chacha_bps = *rate;
    step(aes ? BenchStep::AesDone : BenchStep::ChachaDone);
  }
  if (run.loopback) {
    step(BenchStep::LoopbackStart);
    auto flooding = loopback_quic_rate(3);
    auto rate = co_await std::move(flooding);
    if (!rate) co_return std::unexpected(rate.error());
    report.loopback_bps = *rate;
    step(BenchStep::LoopbackDone);
  }
  report.when_ms = unix_millis();
  // Reached only when all requested stages succeeded, so a failed run does not change the rates
  // the transport layer was given.
  transport::set_crypto_throughputs(report.crypto_bps, report.crypto_chacha_bps.value_or(0));
  co_return report;
}

std::expected<void, std::string> store_bench_report(const BenchReport& report, BenchSave where) {
  // Parsing without exceptions turns bad text into a discarded value, which is refused before the
  // settings are opened.
  auto stored = nlohmann::json::parse(bench_report_json(report).dump(), nullptr, false);
  if (stored.is_discarded()) return std::unexpected(std::string("the report is not valid JSON"));
  return settings::update_settings([&stored, where](settings::AppSettings& record) -> std::expected<void, std::string> {
    if (where == BenchSave::IntoExistingFile) {
      // A failed load and a load that finds no settings give the same error, and hw_bench is then
      // left as it was. For other values of where this check is skipped.
      auto own = settings::load_settings();  // under the lock update_settings holds
      if (!own || !*own) return std::unexpected(std::string("no settings file to keep it in"));
    }
    record.hw_bench = stored;
    return {};
  });
}

}  // namespace nilvo::speedtest
