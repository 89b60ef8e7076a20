#include "cli/benchmark_command.hpp"
// GCC 12 reports a false mismatch between the coroutine frame's allocation and release once
// the frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cli/console.hpp"
#include "core/blake3_tree.hpp"
#include "core/crypto.hpp"
#include "core/strict_json.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/parallel_for.hpp"
#include "s3/settings.hpp"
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
#include <boost/asio/steady_timer.hpp>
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

namespace nilvo::cli {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 4 * 1024 * 1024;
constexpr std::size_t kRandBlock = 64 * 1024;

double seconds_since(Clock::time_point start) {
  return std::max(std::chrono::duration<double>(Clock::now() - start).count(), 0.001);
}

std::string sys_error(int e) { return std::strerror(e); }

// A buffer aligned to 4096 bytes, filled with pseudo-random bytes (so no layer can compress it).
struct AlignedBuffer {
  explicit AlignedBuffer(std::size_t n)
      : size(n), data(static_cast<std::uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096 + 4096)), &std::free) {
    if (!data) throw std::bad_alloc();
  }
  std::size_t size;
  std::unique_ptr<std::uint8_t, decltype(&std::free)> data{nullptr, &std::free};
};

// `n` bytes on a 4096-byte boundary, the same on every call: the BLAKE3 output stream of a hasher
// in key-derivation mode with the context "nilvo-bench-garbage" and no input.
AlignedBuffer bench_filler_buffer(std::size_t n) {
  AlignedBuffer out(n);
  blake3_hasher h;
  blake3_hasher_init_derive_key(&h, "nilvo-bench-garbage");
  blake3_hasher_finalize(&h, out.data.get(), n);
  return out;
}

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

void remove_stale_scratch(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 12 || !name.starts_with("nilvo-bench-") || !name.ends_with(".tmp")) continue;
    std::error_code e2;
    const auto written = it->last_write_time(e2);
    if (e2 || written > now) continue;
    if (now - written > std::chrono::seconds(3600)) fs::remove(it->path(), e2);
  }
}

struct RandResult {
  double bps = 0;
  double iops = 0;
};

// Four workers against the file for 2 seconds: random 64 KiB reads or writes at 64 KiB-aligned
// offsets.
std::expected<RandResult, std::string> random_phase(const fs::path& path, std::uint64_t blocks, bool write,
                                                    const std::atomic<bool>* cancel) {
  constexpr std::size_t kWorkers = 4;
  std::vector<std::uint64_t> ops(kWorkers, 0);
  std::vector<std::string> errors(kWorkers);
  const auto start = Clock::now();
  runtime::parallel_for(kWorkers, kWorkers, [&](std::size_t index, std::size_t) {
    Fd fd(::open(path.c_str(), (write ? O_WRONLY | O_DSYNC : O_RDONLY) | O_DIRECT | O_CLOEXEC));
    if (!fd.ok()) {
      errors[index] = "open: " + sys_error(errno);
      return;
    }
    AlignedBuffer buf = bench_filler_buffer(kRandBlock);
    std::mt19937_64 gen(index * 7919 + 1);
    std::uniform_int_distribution<std::uint64_t> pick(0, blocks - 1);
    while (std::chrono::duration<double>(Clock::now() - start).count() < 2.0 && !(cancel && cancel->load())) {
      const auto offset = static_cast<off_t>(pick(gen) * kRandBlock);
      const ssize_t n = write ? ::pwrite(fd.get(), buf.data.get(), kRandBlock, offset)
                              : ::pread(fd.get(), buf.data.get(), kRandBlock, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        errors[index] = (write ? "rand write: " : "rand read: ") + sys_error(errno);
        return;
      }
      ++ops[index];
    }
  });
  const double elapsed = seconds_since(start);
  for (const auto& e : errors) {
    if (!e.empty()) return std::unexpected(e);
  }
  std::uint64_t total = 0;
  for (auto n : ops) total += n;
  return RandResult{static_cast<double>(total) * kRandBlock / elapsed, static_cast<double>(total) / elapsed};
}

std::string rate_or_null(double v) { return bench_rate_text(v); }

}  // namespace

std::uint64_t bench_mib(std::uint64_t mb) { return std::clamp<std::uint64_t>(mb, 64, 65536); }

std::string bench_rate_text(double bps) {
  if (bps >= 1e9) return fmt::format("{:.2f} GB/s", bps / 1e9);
  return fmt::format("{:.0f} MB/s", bps / 1e6);
}

std::expected<DiskBench, std::string> bench_disk_stage(const fs::path& dir, std::uint64_t mib,
                                                       const std::atomic<bool>* cancel) {
  remove_stale_scratch(dir);
  mib = bench_mib(mib);
  const std::uint64_t target = mib * 1024 * 1024;
  const fs::path path = dir / ("nilvo-bench-" + std::to_string(::getpid()) + ".tmp");
  AlignedBuffer block = bench_filler_buffer(kBlock);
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
    std::vector<double> times;
    std::uint64_t written = 0;
    const auto start = Clock::now();
    while (written < target) {
      if (cancel && cancel->load()) return std::unexpected(std::string("cancelled"));
      std::size_t done = 0;
      while (done < kBlock) {
        const ssize_t n = ::write(fd.get(), block.data.get() + done, kBlock - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected("write: " + sys_error(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
      }
      written += kBlock;
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (::fsync(fd.get()) != 0) return std::unexpected("sync: " + sys_error(errno));
    out.write_bps = static_cast<double>(written) / seconds_since(start);
    const std::size_t n = times.size();
    const std::size_t k = std::max<std::size_t>(1, n / 10);
    out.write_head_bps = static_cast<double>(k * kBlock) / std::max(times[k - 1], 0.001);
    out.write_tail_bps = n < 2 ? out.write_bps
                               : static_cast<double>(k * kBlock) / std::max(times[n - 1] - times[n - 1 - k], 0.001);

    Fd rd(::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
    if (!rd.ok()) return std::unexpected("open " + path.string() + ": " + sys_error(errno));
    std::uint64_t read = 0;
    const auto rstart = Clock::now();
    for (;;) {
      if (cancel && cancel->load()) return std::unexpected(std::string("cancelled"));
      const ssize_t got = ::read(rd.get(), block.data.get(), kBlock);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected("read: " + sys_error(errno));
      if (got == 0) break;
      read += static_cast<std::uint64_t>(got);
    }
    out.read_bps = static_cast<double>(read) / seconds_since(rstart);

    const std::uint64_t blocks = written / kRandBlock;
    auto reads = random_phase(path, blocks, false, cancel);
    if (!reads) return std::unexpected(reads.error());
    auto writes = random_phase(path, blocks, true, cancel);
    if (!writes) return std::unexpected(writes.error());
    out.rand_read_bps = reads->bps;
    out.rand_read_iops = reads->iops;
    out.rand_write_bps = writes->bps;
    out.rand_write_iops = writes->iops;
  }
  return out;
}

double bench_hash_rate(std::uint64_t mib) {
  mib = bench_mib(mib);
  constexpr std::size_t kBuffer = 64 * 1024 * 1024;
  AlignedBuffer buf = bench_filler_buffer(kBuffer);
  const std::uint64_t target = mib * 1024 * 1024;
  std::uint64_t hashed = 0;
  std::uint8_t sink = 0;
  const auto start = Clock::now();
  while (hashed < target) {
    for (std::size_t off = 0; off < kBuffer; off += kBlock) {
      auto h = core::blake3_hash(std::span<const std::uint8_t>(buf.data.get() + off, kBlock));
      sink ^= h[0];
    }
    hashed += kBuffer;
  }
  const double rate = static_cast<double>(hashed) / seconds_since(start);
  return rate + (sink == 0x100 ? 1 : 0);  // keeps the hashing from being optimised away
}

std::expected<double, std::string> bench_aead_rate(BenchAead aead, std::uint64_t mib) {
  mib = bench_mib(mib);
  constexpr std::size_t kRecord = 1350;
  // A constant key: it protects nothing.
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const EVP_CIPHER* cipher = aead == BenchAead::Aes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) != 1) {
    return std::unexpected(std::string("aead key"));
  }
  std::vector<std::uint8_t> record(kRecord);
  blake3_hasher label;
  blake3_hasher_init(&label);
  blake3_hasher_update(&label, "nilvo-bench-crypto", 18);
  blake3_hasher_finalize(&label, record.data(), record.size());
  const std::uint64_t records = (mib * 1024 * 1024 - 1) / kRecord + 1;
  std::array<std::uint8_t, 16> tag{};
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < records; ++i) {
    std::array<std::uint8_t, 12> nonce{};
    for (int b = 0; b < 8; ++b) nonce[b] = static_cast<std::uint8_t>(i >> (8 * b));
    int len = 0;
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
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits for `task` at most `limit`; false on the time limit.
template <class T>
asio::awaitable<std::optional<runtime::JoinResult<T>>> join_within(runtime::Task<T>& task, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto joining = task.join();
  auto timing = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(joining) || std::move(timing));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

asio::awaitable<void> drain_stream(std::shared_ptr<transport::BiStream> stream, Counter received) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await stream->reader->read(buf);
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
    auto wrote = co_await transport::write_all(*stream->writer, std::span<const std::uint8_t>(payload->data.get(), payload->size));
    if (!wrote) co_return;
  }
}

}  // namespace

std::expected<quic::Endpoint, std::string> quic_server_endpoint(const asio::any_io_executor& ex,
                                                               const quic::UdpEndpoint& local, quic::ServerConfig server) {
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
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
  const std::uint64_t window = secs == 0 ? 1 : std::min<std::uint64_t>(secs, 20);
  auto a = transport::self_signed_cert();
  if (!a) co_return std::unexpected(a.error());
  auto b = transport::self_signed_cert();
  if (!b) co_return std::unexpected(b.error());
  auto server_config = quic::quic_server_config(*b, a->fingerprint);
  if (!server_config) co_return std::unexpected(server_config.error());
  auto ex = co_await asio::this_coro::executor;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  auto server = quic_server_endpoint(ex, quic::UdpEndpoint(loopback, 0), std::move(*server_config));
  if (!server) co_return std::unexpected(server.error());
  const auto port = server->local_endpoint().port();
  if (port == 0) co_return std::unexpected(std::string("local addr: no port bound"));
  auto accepting = runtime::spawn(ex, bench_loopback_accept(*server));
  auto client_config = quic::quic_client_config(*a, b->fingerprint);
  if (!client_config) co_return std::unexpected("connect: " + client_config.error());
  auto client = quic_client_endpoint(ex);
  if (!client) co_return std::unexpected("connect: " + client.error());
  asio::steady_timer limit(ex, std::chrono::seconds(10));
  const quic::UdpEndpoint remote(loopback, port);  // connect keeps a reference: a named endpoint
  auto connecting = client->connect(remote, *client_config);
  auto timing = limit.async_wait(asio::use_awaitable);
  auto dialled = co_await (std::move(connecting) || std::move(timing));
  if (dialled.index() == 1) co_return std::unexpected(std::string("connect: timeout"));
  auto conn = std::get<0>(std::move(dialled));
  if (!conn) co_return std::unexpected("connect: " + conn.error());
  auto accepted = co_await join_within(accepting, std::chrono::seconds(10));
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
  co_await sleep_for(std::chrono::milliseconds(300));
  const std::uint64_t start = received->load();
  const auto t0 = Clock::now();
  co_await sleep_for(std::chrono::seconds(window));
  const std::uint64_t end = received->load();
  const double elapsed = seconds_since(t0);
  const std::string done = "done";
  const auto reason = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(done.data()), done.size());
  client_link->close(0, reason);
  server_link->close(0, reason);
  for (auto& w : writers) (void)co_await join_within(w, std::chrono::seconds(5));
  (void)co_await join_within(sink, std::chrono::seconds(5));
  co_return static_cast<double>(end - start) / elapsed;
}

nlohmann::ordered_json bench_report_json(const BenchReport& r) {
  auto num = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json disk = nlohmann::ordered_json::object();
  disk["write_bps"] = num(r.disk.write_bps);
  disk["read_bps"] = num(r.disk.read_bps);
  disk["write_head_bps"] = num(r.disk.write_head_bps);
  disk["write_tail_bps"] = num(r.disk.write_tail_bps);
  disk["rand_read_bps"] = num(r.disk.rand_read_bps);
  disk["rand_read_iops"] = num(r.disk.rand_read_iops);
  disk["rand_write_bps"] = num(r.disk.rand_write_bps);
  disk["rand_write_iops"] = num(r.disk.rand_write_iops);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["when_ms"] = r.when_ms;
  out["mib"] = r.mib;
  out["dir"] = r.dir;
  out["disk"] = std::move(disk);
  out["hash_bps"] = num(r.hash_bps);
  out["crypto_bps"] = num(r.crypto_bps);
  if (r.loopback_bps) out["loopback_bps"] = num(*r.loopback_bps);
  if (r.crypto_chacha_bps) out["crypto_chacha_bps"] = num(*r.crypto_chacha_bps);
  return out;
}

std::string bench_report_text(const BenchReport& r, bool has_aes) {
  // A rate that is not a number never wins the minimum.
  auto least = [](std::initializer_list<double> values) {
    double best = std::numeric_limits<double>::quiet_NaN();
    for (double v : values) {
      if (!std::isnan(v) && (std::isnan(best) || v < best)) best = v;
    }
    return best;
  };
  const double chacha = r.crypto_chacha_bps.value_or(0);
  std::string s = "\n";
  s += "send ceiling     \xE2\x89\x88 " + rate_or_null(least({r.disk.read_bps, r.hash_bps, r.crypto_bps})) +
       "  (source read + hash + encrypt)\n";
  s += "receive ceiling  \xE2\x89\x88 " + rate_or_null(least({r.disk.write_bps, r.hash_bps, r.crypto_bps})) +
       "  (decrypt + verify + destination write)\n";
  s += "crypto ceiling   \xE2\x89\x88 " + bench_rate_text(r.crypto_bps) + "  (AEAD per role, one core)\n";
  const double ratio = chacha / std::max(r.crypto_bps, 1.0);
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
    const double sank = std::max(0.0, 1.0 - r.disk.write_tail_bps / r.disk.write_head_bps);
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

boost::asio::awaitable<std::expected<void, std::string>> run_hardware_benchmark_command(
    BenchmarkCommand::Hardware hardware, bool json) {
  BenchReport report;
  report.mib = bench_mib(hardware.mb);
  const fs::path dir = hardware.path ? fs::path(*hardware.path) : fs::path(s3::default_download_dir());
  report.dir = dir.string();
  const std::uint64_t mib = report.mib;
  print_stderr("Hardware benchmark: " + std::to_string(mib) + " MiB per stage, unbuffered I/O in " + report.dir + "\n");

  print_stderr("  disk sequential (write, then read back)\xE2\x80\xA6 ");
  std::expected<DiskBench, std::string> disk = std::unexpected(std::string());
  try {
    auto measuring = runtime::run_blocking([dir, mib] { return bench_disk_stage(dir, mib); });
    disk = co_await std::move(measuring);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("benchmark task: ") + e.what());
  }
  if (!disk) co_return std::unexpected(disk.error());
  report.disk = *disk;
  print_stderr(bench_rate_text(disk->write_bps) + " write, " + bench_rate_text(disk->read_bps) + " read\n");
  print_stderr(fmt::format("  disk random 64K\xC3\x97" "4\xE2\x80\xA6 read {} ({:.0f} IOPS), write {} ({:.0f} IOPS)\n",
                           bench_rate_text(disk->rand_read_bps), disk->rand_read_iops,
                           bench_rate_text(disk->rand_write_bps), disk->rand_write_iops));

  print_stderr("  BLAKE3 manifest/verify pass\xE2\x80\xA6 ");
  try {
    auto hashing = runtime::run_blocking([mib] { return bench_hash_rate(mib); });
    report.hash_bps = co_await std::move(hashing);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("benchmark task: ") + e.what());
  }
  print_stderr(bench_rate_text(report.hash_bps) + "\n");

  for (const BenchAead aead : {BenchAead::Aes256Gcm, BenchAead::ChaCha20Poly1305}) {
    const bool aes = aead == BenchAead::Aes256Gcm;
    print_stderr(aes ? "  wire crypto (AES-256-GCM AEAD)\xE2\x80\xA6 " : "  wire crypto (ChaCha20-Poly1305 AEAD)\xE2\x80\xA6 ");
    std::expected<double, std::string> rate = std::unexpected(std::string());
    try {
      auto sealing = runtime::run_blocking([aead, mib] { return bench_aead_rate(aead, mib); });
      rate = co_await std::move(sealing);
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string("benchmark task: ") + e.what());
    }
    if (!rate) co_return std::unexpected(rate.error());
    print_stderr(bench_rate_text(*rate) + "\n");
    if (aes) report.crypto_bps = *rate;
    else report.crypto_chacha_bps = *rate;
  }
  if (hardware.loopback) {
    print_stderr("  loopback QUIC diagnostic\xE2\x80\xA6 ");
    auto flooding = loopback_quic_rate(3);
    auto rate = co_await std::move(flooding);
    if (!rate) co_return std::unexpected(rate.error());
    print_stderr(bench_rate_text(*rate) + "\n");
    report.loopback_bps = *rate;
  }

  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  report.when_ms = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  transport::set_crypto_throughputs(report.crypto_bps, report.crypto_chacha_bps.value_or(0));

  const auto record = bench_report_json(report);
  auto stored = nlohmann::json::parse(record.dump(), nullptr, false);
  if (!stored.is_discarded()) {
    auto settings = s3::load_settings_with_defaults();
    settings.hw_bench = std::move(stored);
    // The line says the baseline was saved only when it was.
    if (auto saved = s3::write_settings(settings)) {
      print_stderr("baseline saved for the GUI's Hardware card (a GUI running right now may overwrite it)\n");
    } else {
      print_stderr("note: the baseline was not saved: " + saved.error() + "\n");
    }
  }
  if (json) {
    print_stdout(core::json_pretty(record) + "\n");
  } else {
    print_stdout(bench_report_text(report, transport::cpu_has_aes()));
  }
  co_return std::expected<void, std::string>();
}

}  // namespace nilvo::cli
