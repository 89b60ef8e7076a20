// The hardware benchmark: its stages on a real folder, the rate texts, the report's ceilings,
// cipher choice and warnings, and the stored record's shape.
#include "cli/benchmark_command.hpp"
#include "cli/hw_baseline.hpp"

#include "runtime/runtime.hpp"
#include "transport/cert.hpp"
#include "transport/quic/io_thread.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace nilvo::cli {
namespace {

namespace fs = std::filesystem;

TEST(HardwareBenchmark, StagesMeasureAndCleanUp) {
  const fs::path dir = fs::temp_directory_path() / ("nilvo-bench-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A scratch file of a crashed run older than an hour goes; a fresh one stays.
  std::ofstream(dir / "nilvo-bench-1.tmp") << "x";
  fs::last_write_time(dir / "nilvo-bench-1.tmp", fs::file_time_type::clock::now() - std::chrono::hours(2));
  std::ofstream(dir / "nilvo-bench-2.tmp") << "x";
  auto disk = bench_disk_stage(dir, 1);
  if (!disk && disk.error().find("O_DIRECT") != std::string::npos) {
    fs::remove_all(dir);
    GTEST_SKIP() << "the temporary folder takes no unbuffered I/O: " << disk.error();
  }
  ASSERT_TRUE(disk) << disk.error();
  for (double v : {disk->write_bps, disk->read_bps, disk->write_head_bps, disk->write_tail_bps, disk->rand_read_bps,
                   disk->rand_read_iops, disk->rand_write_bps, disk->rand_write_iops}) {
    EXPECT_TRUE(std::isfinite(v) && v > 0) << v;
  }
  EXPECT_FALSE(fs::exists(dir / "nilvo-bench-1.tmp"));
  EXPECT_TRUE(fs::exists(dir / "nilvo-bench-2.tmp"));
  EXPECT_FALSE(fs::exists(dir / ("nilvo-bench-" + std::to_string(::getpid()) + ".tmp"))) << "the scratch file is gone";
  fs::remove_all(dir);

  EXPECT_GT(bench_hash_rate(64), 0);
  EXPECT_GT(bench_aead_rate(BenchAead::Aes256Gcm, 64).value(), 0);
  EXPECT_GT(bench_aead_rate(BenchAead::ChaCha20Poly1305, 64).value(), 0);
  EXPECT_TRUE(bench_disk_stage(dir / "missing", 64).error().starts_with("create " + (dir / "missing").string()));
}

TEST(HardwareBenchmark, LoopbackQuicCarriesBytes) {
  transport::quic::Engine engine;
  engine.install();
  runtime::Runtime rt;
  auto rate = rt.block_on(loopback_quic_rate(1));
  ASSERT_TRUE(rate) << rate.error();
  EXPECT_GT(*rate, 1e6);
  auto again = rt.block_on(loopback_quic_rate(1));  // a second run binds afresh
  ASSERT_TRUE(again) << again.error();
}

// The diagnostic's endpoints: the server's bound port is readable and a held address is refused
// with the system's text; the client endpoint sits on the unspecified address.
TEST(HardwareBenchmark, LoopbackEndpoints) {
  namespace quic = transport::quic;
  transport::quic::Engine engine;
  engine.install();
  runtime::Runtime rt;
  rt.block_on([]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = transport::self_signed_cert();
    auto b = transport::self_signed_cert();
    auto config = quic::quic_server_config(*b, a->fingerprint);
    const quic::UdpEndpoint any_port(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto server = quic_server_endpoint(ex, any_port, *config);
    EXPECT_TRUE(server) << server.error();
    if (!server) co_return;
    EXPECT_NE(server->local_endpoint().port(), 0);
    auto taken = quic_server_endpoint(ex, server->local_endpoint(), *config);
    EXPECT_FALSE(taken);
    if (!taken) {
      EXPECT_NE(taken.error().find("in use"), std::string::npos) << taken.error();
    }
    auto client = quic_client_endpoint(ex);
    EXPECT_TRUE(client) << client.error();
    if (!client) co_return;
    EXPECT_TRUE(client->local_endpoint().address().is_unspecified());
    EXPECT_NE(client->local_endpoint().port(), 0);
    client->close();
    server->close();
  }());
}

TEST(HardwareBenchmark, TextsAndRecord) {
  EXPECT_EQ(bench_mib(0), 64u);
  EXPECT_EQ(bench_mib(10), 64u);
  EXPECT_EQ(bench_mib(100000), 65536u);
  EXPECT_EQ(bench_rate_text(1e9), "1.00 GB/s");
  EXPECT_EQ(bench_rate_text(999999999), "1000 MB/s");
  EXPECT_EQ(bench_rate_text(900000), "1 MB/s");

  BenchReport r;
  r.mib = 1024;
  r.dir = "/d";
  r.disk.read_bps = 3e9;
  r.disk.write_bps = 2e9;
  r.disk.write_head_bps = 2e9;
  r.disk.write_tail_bps = 1.3e9;  // sank 35 %
  r.hash_bps = 4e9;
  r.crypto_bps = 1.5e9;
  r.crypto_chacha_bps = 1e9;
  auto text = bench_report_text(r, true);
  EXPECT_NE(text.find("send ceiling     \xE2\x89\x88 1.50 GB/s"), std::string::npos) << text;
  EXPECT_NE(text.find("cipher auto      \xE2\x86\x92 AES-GCM first"), std::string::npos) << text;
  EXPECT_NE(text.find("write rate sank 35% during the run (2.00 GB/s \xE2\x86\x92 1.30 GB/s)"), std::string::npos) << text;
  EXPECT_NE(text.find("rerun with --mb 8192"), std::string::npos);
  EXPECT_EQ(text.find("loopback QUIC"), std::string::npos);
  EXPECT_NE(bench_report_text(r, false).find("ChaCha20-Poly1305 first"), std::string::npos) << "no AES instructions";
  r.mib = 4096;
  EXPECT_EQ(bench_report_text(r, true).find("rerun with --mb 8192"), std::string::npos);
  r.loopback_bps = 900000;
  EXPECT_NE(bench_report_text(r, true).find("= 1 MB/s  (OS loopback stack diagnostic \xE2\x80\x94 NOT the NIC path \xE2\x80\x94 stalled"),
            std::string::npos);

  // The record's keys in order; the connection set-up reads it back as its ceilings.
  r.crypto_bps = std::nan("");
  auto json = bench_report_json(r);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"when_ms", "mib", "dir", "disk", "hash_bps", "crypto_bps", "loopback_bps",
                                            "crypto_chacha_bps"}));
  EXPECT_TRUE(json["crypto_bps"].is_null());
  r.crypto_bps = 1.5e9;
  EXPECT_TRUE(hw_ceilings_from_json(nlohmann::json::parse(bench_report_json(r).dump())));
}

}  // namespace
}  // namespace nilvo::cli
