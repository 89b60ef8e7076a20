// The command line's benchmark report: ceilings, cipher choice, warnings and the stored
// record that the connection set-up reads back.
#include "cli/benchmark_command.hpp"

#include "agent/runner/hw_baseline.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

namespace nilvo::cli {
namespace {

using namespace speedtest;

TEST(HardwareBenchmark, ReportText) {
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

  // The connection set-up reads the stored record back as its ceilings.
  EXPECT_TRUE(agent::hw_ceilings_from_json(nlohmann::json::parse(bench_report_json(r).dump())));
}

// --json prints the record alone, indented, in the record's order (when_ms first,
// crypto_chacha_bps last), a rate that is not finite as null, and no loopback rate it lacks.
TEST(HardwareBenchmark, JsonIsTheIndentedRecord) {
  BenchReport r;
  r.when_ms = 5;
  r.mib = 64;
  r.dir = "/d";
  r.disk.write_bps = 2e9;
  r.hash_bps = 4e9;
  r.crypto_bps = std::nan("");
  r.crypto_chacha_bps = 1e9;
  const std::string text = bench_report_json_text(r);
  EXPECT_TRUE(text.starts_with("{\n  \"when_ms\": 5,\n  \"mib\": 64,\n  \"dir\": \"/d\",\n  \"disk\": {\n    \"write_bps\": "))
      << text;
  EXPECT_NE(text.find("\n    \"rand_write_iops\": 0.0\n  },\n  \"hash_bps\": 4000000000.0,\n  \"crypto_bps\": null,\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(",\n  \"crypto_chacha_bps\": 1000000000.0\n}\n")) << text;
  EXPECT_EQ(text.find("event"), std::string::npos) << text;
  EXPECT_EQ(text.find("loopback_bps"), std::string::npos) << text;
  auto back = nlohmann::json::parse(text);
  EXPECT_EQ(back["disk"]["write_bps"], 2e9);
}

}  // namespace
}  // namespace nilvo::cli
