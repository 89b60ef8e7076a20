// The hardware benchmark: its stages on a real folder, the whole run with its steps, cancel and
// stored baseline, the rate texts, the derived ceilings and the stored record's shape.
#include "speedtest/benchmark.hpp"

#include "core/crypto.hpp"
#include "settings/app_settings.hpp"

#include "runtime/runtime.hpp"
#include "transport/cert.hpp"
#include "transport/quic/io_thread.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace nilvo::speedtest {
namespace {

namespace fs = std::filesystem;

TEST(HardwareBenchmark, StagesMeasureAndCleanUp) {
  // The process id keeps test processes running at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("nilvo-bench-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A scratch file of a crashed run older than an hour goes; a fresh one stays.
  std::ofstream(dir / "nilvo-bench-1.tmp") << "x";
  // Two hours back puts the file past the one-hour age; its neighbour below keeps its fresh time
  // and must survive the same call.
  fs::last_write_time(dir / "nilvo-bench-1.tmp", fs::file_time_type::clock::now() - std::chrono::hours(2));
  std::ofstream(dir / "nilvo-bench-2.tmp") << "x";
  auto disk = bench_disk_stage(dir, 1);
  // Some file systems refuse O_DIRECT, which says nothing about the stage, so the test is skipped.
  // The folder goes first because GTEST_SKIP returns at once.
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
  // The stage names its own scratch file after the process id, so this looks for the file of the
  // run just made.
  EXPECT_FALSE(fs::exists(dir / ("nilvo-bench-" + std::to_string(::getpid()) + ".tmp"))) << "the scratch file is gone";
  fs::remove_all(dir);

  EXPECT_GT(bench_hash_pass(64), 0);
  EXPECT_GT(bench_aead_stage(BenchAead::Aes256Gcm, 64).value(), 0);
  EXPECT_GT(bench_aead_stage(BenchAead::ChaCha20Poly1305, 64).value(), 0);
  // The parent folder was removed above, so the scratch file cannot be created; the error must
  // name the path it tried.
  EXPECT_TRUE(bench_disk_stage(dir / "missing", 64).error().starts_with("create " + (dir / "missing").string()));
}

// The test data is the plain BLAKE3 output stream of each stage's label (the expected bytes are
// b3sum's), so every program writes the same incompressible bytes.
TEST(HardwareBenchmark, TestDataIsTheOutputStreamOfTheLabel) {
  const struct {
    std::string_view label;
    std::string_view first;
  } cases[] = {
      {"nilvo-bench-garbage", "414829a00d98ad6064fdee7fc192f6652e36e999b592130456129a1959d050008264a906fa2e8d2e1bd0"},
      {"nilvo-bench-hash", "6aea9e5f57873279a2f6459d2bf512f5901b8fc37bd3ec1ad731ad59444243b7a0d7b16a79bb078b"},
      {"nilvo-bench-crypto", "641fcca9b6fb7aa0c636ac2a0e6520c2"},
  };
  for (const auto& c : cases) {
    // Two hex digits make one byte, so the 32 digits of the last case ask for 16 bytes. A shorter
    // BLAKE3 output is a prefix of a longer one, so checking the first bytes does not depend on
    // how much a stage draws.
    std::vector<std::uint8_t> out(c.first.size() / 2);
    bench_label_stream(c.label, out);
    EXPECT_EQ(core::hex_encode(out), c.first) << c.label;
  }
}

TEST(HardwareBenchmark, LoopbackQuicCarriesBytes) {
  // Declared ahead of the runtime, the engine is destroyed after it, as locals go in reverse
  // order.
  transport::quic::Engine engine;
  engine.install();
  runtime::Runtime rt;
  auto rate = rt.block_on(loopback_quic_rate(1));
  ASSERT_TRUE(rate) << rate.error();
  // The bound applies to the first run; the second merely has to succeed.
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
    // No connection is made in this test; the two certificates serve to build a configuration the
    // endpoint accepts.
    auto config = quic::quic_server_config(*b, a->fingerprint);
    // Port 0 lets the system pick a free port, which is why the bound port is read back below and
    // must not be 0.
    const quic::UdpEndpoint any_port(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto server = quic_server_endpoint(ex, any_port, *config);
    EXPECT_TRUE(server) << server.error();
    // The ASSERT macros leave by a plain return, which a coroutine does not allow, so each check
    // is an EXPECT followed by co_return.
    if (!server) co_return;
    EXPECT_NE(server->local_endpoint().port(), 0);
    // The first endpoint is still open and holds the port, so binding the same address again has
    // to fail; closing it earlier would defeat the check.
    auto taken = quic_server_endpoint(ex, server->local_endpoint(), *config);
    EXPECT_FALSE(taken);
    if (!taken) {
      // Looks for a part of the system's message, such as "Address already in use", rather than
      // the whole of it.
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

TEST(HardwareBenchmark, RunStepsCancelAndStore) {
  const fs::path dir = fs::temp_directory_path() / ("nilvo-bench-run-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("NILVO_CONFIG_ROOT", (dir / "root").c_str(), 1);
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  std::vector<BenchStep> steps;
  // The callback appends to a local vector by reference; the vector is read after block_on has
  // returned, when the run is over.
  BenchRun run{dir, 64, false, std::make_shared<std::atomic<bool>>(false),
               [&steps](BenchStep s, const BenchReport&) { steps.push_back(s); }};
  auto report = rt.block_on(benchmark_report(run));
  if (!report && report.error().find("O_DIRECT") != std::string::npos) {
    ::unsetenv("NILVO_CONFIG_ROOT");
    fs::remove_all(dir);
    GTEST_SKIP() << report.error();
  }
  ASSERT_TRUE(report) << report.error();
  // The whole list is compared, so a missing, repeated or reordered step fails, and so does an
  // additional one.
  EXPECT_EQ(steps, (std::vector<BenchStep>{BenchStep::DiskStart, BenchStep::DiskDone, BenchStep::HashStart,
                                           BenchStep::HashDone, BenchStep::AesStart, BenchStep::AesDone,
                                           BenchStep::ChachaStart, BenchStep::ChachaDone}));
  EXPECT_EQ(report->mib, 64u);
  EXPECT_EQ(report->dir, dir.string());
  // Unix time in seconds has ten digits, so a value given in seconds, or left at 0, fails this
  // thirteen-digit bound.
  EXPECT_GT(report->when_ms, 1'600'000'000'000u);
  EXPECT_TRUE(report->crypto_chacha_bps && *report->crypto_chacha_bps > 0);
  ASSERT_TRUE(store_bench_report(*report));
  auto back = bench_report_from_json(*settings::load_settings_with_defaults().hw_bench);
  ASSERT_TRUE(back);
  // Comparing the JSON covers each stored field at once and would hold for a NaN rate too, which
  // is written as null.
  EXPECT_EQ(bench_report_json(*back), bench_report_json(*report));

  // The flag sits behind a shared pointer, so a copy of the run sees the change as well. It is
  // raised before the second run begins: the first step is still announced, but the disk stage
  // must end with "cancelled" and no DiskDone.
  run.cancel->store(true);
  steps.clear();
  auto cancelled = rt.block_on(benchmark_report(run));
  EXPECT_EQ(cancelled.error(), "cancelled");
  EXPECT_EQ(steps, std::vector<BenchStep>{BenchStep::DiskStart});
  ::unsetenv("NILVO_CONFIG_ROOT");
  fs::remove_all(dir);
}

// The command line keeps its baseline in a settings file it makes when there is none; the daemon
// keeps it only in a settings file the profile already has.
TEST(HardwareBenchmark, BaselineSavedIntoTheSettingsFile) {
  const fs::path dir = fs::temp_directory_path() / ("nilvo-bench-save-" + std::to_string(::getpid()));
  // A folder left by an earlier process with the same id could hold a settings file, and the check
  // that none exists would then fail.
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::setenv("NILVO_CONFIG_ROOT", (dir / "root").c_str(), 1);
  ::setenv("NILVO_MACHINE_DEFAULTS_DIR", (dir / "machine").c_str(), 1);
  BenchReport r;
  r.mib = 64;
  r.dir = "/d";
  r.crypto_chacha_bps = 1e9;
  // Two conditions: the load succeeded, and it found a record. load_settings_with_defaults could
  // not tell a missing file from one with default values.
  auto has_file = [] {
    auto loaded = settings::load_settings();
    return loaded && loaded->has_value();
  };
  // The refusal must also leave no trace, so the absence of the file is checked right after it.
  auto saved = store_bench_report(r, BenchSave::IntoExistingFile);
  EXPECT_FALSE(saved);
  EXPECT_FALSE(has_file()) << "no settings file is made for the daemon's baseline";
  ASSERT_TRUE(store_bench_report(r));
  ASSERT_TRUE(has_file());
  EXPECT_EQ(settings::load_settings_with_defaults().hw_bench->at("mib"), 64);
  // Into the file there is: the report replaces the baseline, every other key stays.
  auto record = settings::load_settings_with_defaults();
  // A key outside the baseline is changed and written to disk first; if the next save rebuilt the
  // file instead of updating it, "dark" would be lost.
  record.theme = "dark";
  ASSERT_TRUE(settings::write_settings(record));
  // A size other than the stored 64 shows that the second report really replaced the first.
  r.mib = 128;
  ASSERT_TRUE(store_bench_report(r, BenchSave::IntoExistingFile));
  const auto after = settings::load_settings_with_defaults();
  EXPECT_EQ(after.hw_bench->at("mib"), 128);
  EXPECT_EQ(after.theme, "dark");
  ::unsetenv("NILVO_CONFIG_ROOT");
  ::unsetenv("NILVO_MACHINE_DEFAULTS_DIR");
  fs::remove_all(dir);
}

// A block goes out whole through as many writes as it takes; a write that takes nothing or fails
// ends the stage with its text.
TEST(HardwareBenchmark, DiskBlockWrittenWhole) {
  // The case totals rest on this length: ten bytes to be written in pieces.
  const std::vector<std::uint8_t> block(10, 7);
  std::vector<std::int64_t> answers;
  std::size_t taken = 0;
  // Stands in for the write call by playing back a script, one answer per call; past the end the
  // last answer repeats. It reads answers and taken by reference, so the loop below can reset them
  // for each case.
  auto fake = [&](const std::uint8_t*, std::size_t len) -> std::int64_t {
    const std::int64_t a = answers.at(std::min(taken++, answers.size() - 1));
    // A negative entry is turned into the system call's convention, -1 with the reason in errno.
    if (a == -EINTR || a == -EIO) {
      errno = static_cast<int>(-a);
      return -1;
    }
    // No more is taken than was offered, so a large answer such as 100 means "all the rest".
    return std::min<std::int64_t>(a, static_cast<std::int64_t>(len));
  };
  struct Case {
    std::vector<std::int64_t> answers;
    std::optional<std::string> error;
  };
  // The first case takes 4 bytes, is interrupted, takes 4 more and then the last 2, since 100 is
  // cut to what remains: 10 bytes in 4 calls. The second stalls at 0 after 4 bytes, and the third
  // fails on its first call.
  for (const Case& c : {Case{{4, -EINTR, 4, 100}, std::nullopt},
                        Case{{4, 0}, std::string("write: failed to write whole buffer")},
                        Case{{-EIO}, "write: " + std::string(std::strerror(EIO))}}) {
    answers = c.answers;
    taken = 0;
    auto wrote = bench_write_block(fake, block);
    if (c.error) {
      ASSERT_FALSE(wrote);
      EXPECT_TRUE(wrote.error().starts_with(*c.error)) << wrote.error();
    } else {
      EXPECT_TRUE(wrote) << wrote.error();
      // The interrupted call is counted too, which shows that EINTR led to a retry rather than an
      // error.
      EXPECT_EQ(taken, 4u);
    }
  }
}

TEST(HardwareBenchmark, RecordCeilingsAndRates) {
  // Sizes are held between 64 and 65536: 0 and 10 are raised, 100000 is lowered.
  EXPECT_EQ(bench_mib(0), 64u);
  EXPECT_EQ(bench_mib(10), 64u);
  EXPECT_EQ(bench_mib(100000), 65536u);
  EXPECT_EQ(bench_rate_text(1e9), "1.00 GB/s");
  // The unit is chosen before rounding: one below 1e9 is still shown in MB, and its 999.999999
  // rounds to 1000. In the same way 0.9 MB becomes 1.
  EXPECT_EQ(bench_rate_text(999999999), "1000 MB/s");
  EXPECT_EQ(bench_rate_text(900000), "1 MB/s");

  BenchReport r;
  r.mib = 1024;
  r.dir = "/d";
  r.disk.read_bps = 3e9;
  r.disk.write_bps = 2e9;
  r.disk.write_head_bps = 2e9;
  r.disk.write_tail_bps = 1.3e9;
  r.hash_bps = 4e9;
  r.crypto_bps = 1.5e9;
  // The crypto rate of 1.5e9 lies below the read rate of 3e9 and the hash rate of 4e9, so it sets
  // the limit.
  EXPECT_EQ(bench_send_ceiling(r), 1.5e9);
  r.crypto_bps = std::nan("");
  EXPECT_EQ(bench_send_ceiling(r), 3e9) << "a NaN operand is passed over";
  // The crypto rate is still NaN here, which leaves the write rate of 2e9 as the limit; the slower
  // tail of 1.3e9 does not lower it.
  EXPECT_EQ(bench_recv_ceiling(r), 2e9);
  // The droop is the loss from head to tail as a share of the head: (2e9 - 1.3e9) / 2e9 = 0.35.
  EXPECT_NEAR(bench_write_droop(r.disk), 0.35, 1e-9);
  r.disk.write_tail_bps = 3e9;
  // A tail faster than the head would give -0.5; the result is held at 0.
  EXPECT_EQ(bench_write_droop(r.disk), 0);
  r.disk.write_head_bps = 0;
  // With a head rate of 0 there is nothing to divide by, and the answer is 0 as well.
  EXPECT_EQ(bench_write_droop(r.disk), 0);

  // The record's keys in order; a rate that is not finite is null and reads back as NaN.
  r.loopback_bps = 5e8;
  r.crypto_chacha_bps = 1e9;
  auto json = bench_report_json(r);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"when_ms", "mib", "dir", "disk", "hash_bps", "crypto_bps", "loopback_bps",
                                            "crypto_chacha_bps"}));
  EXPECT_TRUE(json["crypto_bps"].is_null());
  // Goes through text into the plain json type, which sorts its keys, so reading back cannot lean
  // on the written order.
  auto back = bench_report_from_json(nlohmann::json::parse(json.dump()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::isnan(back->crypto_bps));
  EXPECT_EQ(back->crypto_chacha_bps, 1e9);
  // Compared as text because NaN is unequal to itself, while both dumps show null.
  EXPECT_EQ(bench_report_json(*back).dump(), json.dump());
}

// The stored record reads from its object and its array form (the disk in either form inside
// either); every refusal says what it met and what it wanted.
TEST(HardwareBenchmark, StoredRecordForms) {
  // The extra member, a string among numbers, shows that unknown members are skipped without a
  // type check.
  const std::string disk = R"({"write_bps":1,"read_bps":2,"write_head_bps":3,"write_tail_bps":4,"rand_read_bps":5,)"
                           R"("rand_read_iops":6,"rand_write_bps":7,"rand_write_iops":8,"other":"skipped"})";
  struct Form {
    std::string json;
    std::optional<double> loopback;
    std::optional<double> chacha;
  };
  // All forms describe the same record with a different number in almost every place, so swapped
  // fields show up. Array positions follow the written key order: time, size, folder, disk, hash,
  // crypto, loopback, ChaCha. Null and absence both read as no value, and a seventh element alone
  // therefore fills the loopback rate.
  for (const Form& f : {Form{R"({"when_ms":7,"mib":64,"dir":"/d","disk":)" + disk + R"(,"hash_bps":9,"crypto_bps":10})",
                             std::nullopt, std::nullopt},
                        Form{R"({"note":1,"crypto_chacha_bps":12,"loopback_bps":null,"crypto_bps":10,"hash_bps":9,)"
                             R"("disk":[1,2,3,4,5,6,7,8],"dir":"/d","mib":64,"when_ms":7})",
                             std::nullopt, 12},
                        Form{R"([7,64,"/d",[1,2,3,4,5,6,7,8],9,10,11,12])", 11, 12},
                        Form{R"([7,64,"/d",)" + disk + R"(,9,10,null,null])", std::nullopt, std::nullopt},
                        // The two optional rates may be left out at the array's end.
                        Form{R"([7,64,"/d",[1,2,3,4,5,6,7,8],9,10])", std::nullopt, std::nullopt},
                        Form{R"([7,64,"/d",[1,2,3,4,5,6,7,8],9,10,11])", 11, std::nullopt}}) {
    auto r = bench_report_from_json(nlohmann::json::parse(f.json));
    ASSERT_TRUE(r) << f.json << ": " << r.error();
    EXPECT_EQ(r->when_ms, 7u);
    EXPECT_EQ(r->mib, 64u);
    EXPECT_EQ(r->dir, "/d");
    EXPECT_EQ(r->disk.write_bps, 1);
    EXPECT_EQ(r->disk.write_tail_bps, 4);
    EXPECT_EQ(r->disk.rand_write_iops, 8);
    EXPECT_EQ(r->hash_bps, 9);
    EXPECT_EQ(r->crypto_bps, 10);
    EXPECT_EQ(r->loopback_bps, f.loopback) << f.json;
    EXPECT_EQ(r->crypto_chacha_bps, f.chacha) << f.json;
  }
  // The fraction in the last place shows that rates may be whole or fractional numbers.
  auto disk_only = disk_bench_from_json(nlohmann::json::parse("[1,2,3,4,5,6,7,8.5]"));
  ASSERT_TRUE(disk_only);
  EXPECT_EQ(disk_only->rand_write_iops, 8.5);
  // The disk record has no optional places, so seven elements are refused, whereas the outer
  // record may drop its last two.
  EXPECT_EQ(disk_bench_from_json(nlohmann::json::parse("[1,2,3,4,5,6,7]")).error(),
            "invalid length 7, expected struct DiskBench with 8 elements");

  // Left open after a comma, so that each case adds the members it wants and closes the object
  // itself.
  const std::string head = R"({"when_ms":1,"mib":1,"dir":"/",)";
  struct Refusal {
    std::string json;
    std::string error;
  };
  // The texts are compared in full. For an object, the first missing field in record order is
  // named, so {"mib":1} complains of when_ms. An array of 5 lacks the required crypto rate, and
  // one of 9 has an element too many. A negative size of the right kind is an invalid value, while
  // 2.5 is an invalid type.
  for (const Refusal& c : {
           Refusal{"null", "invalid type: null, expected struct BenchReport"},
           Refusal{R"("x")", R"(invalid type: string "x", expected struct BenchReport)"},
           Refusal{"[1,2,3]", "invalid length 3, expected struct BenchReport with 8 elements"},
           Refusal{R"([1,64,"/",[1,2,3,4,5,6,7,8],1])", "invalid length 5, expected struct BenchReport with 8 elements"},
           Refusal{R"([1,64,"/",[1,2,3,4,5,6,7,8],1,1,null,null,9])", "invalid length 9, expected struct BenchReport with 8 elements"},
           Refusal{R"({"mib":1})", "missing field `when_ms`"},
           Refusal{head + R"("disk":)" + disk + R"(,"crypto_bps":1})", "missing field `hash_bps`"},
           Refusal{head + R"("hash_bps":1,"crypto_bps":1})", "missing field `disk`"},
           Refusal{head + R"("disk":{"write_bps":1},"hash_bps":1,"crypto_bps":1})", "missing field `read_bps`"},
           Refusal{head + R"("disk":[1,2],"hash_bps":1,"crypto_bps":1})", "invalid length 2, expected struct DiskBench with 8 elements"},
           Refusal{head + R"("disk":true,"hash_bps":1,"crypto_bps":1})", "invalid type: boolean `true`, expected struct DiskBench"},
           Refusal{head + R"("disk":)" + disk + R"(,"hash_bps":"fast","crypto_bps":1})", R"(invalid type: string "fast", expected f64)"},
           Refusal{R"([-1,64,"/",[1,2,3,4,5,6,7,8],1,1,null,null])", "invalid value: integer `-1`, expected u64"},
           Refusal{R"([1,2.5,"/",[1,2,3,4,5,6,7,8],1,1,null,null])", "invalid type: floating point `2.5`, expected u64"},
           Refusal{R"([1,64,7,[1,2,3,4,5,6,7,8],1,1,null,null])", "invalid type: integer `7`, expected a string"},
           Refusal{R"([1,64,"/",[1,2,3,4,5,6,7,8],1,1,[],null])", "invalid type: sequence, expected f64"},
           Refusal{R"([1,64,"/",[1,2,3,4,5,6,7,8],1,1,null,{}])", "invalid type: map, expected f64"},
       }) {
    // Each text is well-formed JSON, so the refusal comes from the record reader and not from the
    // parser.
    auto r = bench_report_from_json(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace nilvo::speedtest
