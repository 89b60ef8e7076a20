// What a completed receive leaves behind besides the files: the plan-limit refusal of a
// catalog, the bottleneck and interface notices, and the delivery receipt.

#include "agent/base/settings.hpp"
#include "agent/runner/delivery_receipt.hpp"
#include "agent/runner/recv_runner.hpp"
#include "agent/runner/transfer_notices.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace nilvo::agent {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;

// Each file is held against the limit by itself, not the sum of the catalog: with a limit of 1000,
// the 1000-byte file passes and the 1001-byte one is refused. The refusal names a file by its
// relative path, or by its plain name when that path is empty, as the "c" case shows.
TEST(PlanLimit, WholeCatalogCountsBeforeSelection) {
  const std::vector<SessionFileEntry> files{{"a.bin", "", 0, 1000}, {"b.bin", "dir/b.bin", 1, 1001}};
  const signal::PlanCell free_plan{"free", 1000};
  EXPECT_EQ(plan_limit_refusal(files, free_plan),
            "offered file \"dir/b.bin\" (1001 bytes) exceeds your free plan limit (1000 bytes)");
  EXPECT_EQ(plan_limit_refusal({files[0]}, free_plan), std::nullopt);  // exactly at the limit
  // A limit of 0 means no limit, so even the 1001-byte file passes.
  EXPECT_EQ(plan_limit_refusal(files, signal::PlanCell{"free", 0}), std::nullopt);
  // With no plan known there is nothing to compare against, so nothing is refused.
  EXPECT_EQ(plan_limit_refusal(files, std::nullopt), std::nullopt);
  EXPECT_EQ(plan_limit_refusal({{"c", "", 0, 5000}}, free_plan),
            "offered file \"c\" (5000 bytes) exceeds your free plan limit (1000 bytes)");
}

// Bytes and time are separate gates and both must be passed. The timings are the same in every
// case, so only the gates can change the outcome.
TEST(Notices, BottleneckGates) {
  struct Case {
    double secs;
    std::uint64_t moved;
    bool notice;
  };
  const Case cases[] = {
      {10.0, kNoticeMinBytes, true},      // exactly 64 MiB passes
      {10.0, kNoticeMinBytes - 1, false},
      {4.9, 8ull << 30, false},           // too short, however much moved
  };
  for (const auto& c : cases) {
    TransferProgress p;
    p.done_bytes = c.moved;
    p.write_ns = 9'000'000'000;  // the destination disk stands out
    p.write_bytes = c.moved;
    p.verify_ns = 1'000'000;
    auto b = bottleneck_label(p, c.secs, false);
    EXPECT_EQ(b.has_value(), c.notice) << c.secs << " " << c.moved;
    // The label is returned and also queued on the progress record as a notice. A gated case must
    // leave that list empty too, or the user would see a notice for a transfer too small or too
    // short to judge.
    const auto notices = progress_take_list(p);
    EXPECT_EQ(notices.size(), c.notice ? 1u : 0u);
    if (c.notice && !notices.empty()) {
      EXPECT_TRUE(notices[0].starts_with("likely bottleneck: ")) << notices[0];
      EXPECT_TRUE(notices[0].ends_with(" MB/s")) << notices[0];
    }
  }
  EXPECT_EQ(bottleneck_notice_label({BottleneckKind::sender_cpu, SenderCpuLoad::compression}), "sender CPU (compress)");
  EXPECT_EQ(bottleneck_notice_label({BottleneckKind::sender_or_network}), "network or the sender side");
}

TEST(Notices, InterfaceHintCandidates) {
  auto e = [](const char* name, const char* addr, bool usable = true, bool virt = false) {
    return LocalInterface{name, make_address(addr), usable, virt, {}};
  };
  // Interfaces are counted by name: the IPv4 and IPv6 entries of "Ethernet" are one, so three
  // entries make two interfaces.
  EXPECT_EQ(nic_hint_notice({e("Ethernet", "192.168.1.2"), e("Ethernet", "2001:db8::2"), e("Wi-Fi", "10.0.0.2")}),
            "Two network interfaces detected (Ethernet, Wi-Fi) \xE2\x80\x94 Multiconnect can bond them for more "
            "bandwidth (Settings \xE2\x80\xBA Multiconnect).");
  // From three interfaces on, the text opens with the number instead of the word "Two".
  EXPECT_EQ(nic_hint_notice({e("eth0", "192.168.1.2"), e("eth1", "10.0.0.2"), e("eth2", "10.1.0.2")})->substr(0, 2), "3 ");
  // Only eth0 is left here: the tunnels drop out by name although they are marked usable, docker0
  // is flagged virtual and eth9 is not usable. One interface gives no hint.
  EXPECT_EQ(nic_hint_notice({e("eth0", "192.168.1.2"), e("My Tailscale", "100.64.0.1"), e("WireGuard", "10.9.0.1"),
                             e("wg0", "10.8.0.1"), e("tun0", "10.7.0.1"), e("docker0", "172.17.0.1", true, true),
                             e("eth9", "169.254.0.1", false)}),
            std::nullopt);
}

// Applying depends on the link's role, transport and multiconnect state; being eligible also needs
// a relay that did not cap the transfer. One condition is changed at a time and put back, so each
// result has a single cause.
TEST(Notices, InterfaceHintApplies) {
  SessionLink s;
  s.role = 0;
  s.transport = 2;
  EXPECT_TRUE(nic_hint_applies(s));  // a sender on HTTPS can
  s.multiconnect = true;
  EXPECT_FALSE(nic_hint_applies(s));
  EXPECT_FALSE(nic_hint_eligible(s));
  s.multiconnect = false;
  s.relay_limited->store(true);  // the relay's cap, not the interface, was the limit
  EXPECT_TRUE(nic_hint_applies(s));
  EXPECT_FALSE(nic_hint_eligible(s));
  s.relay_limited->store(false);
  EXPECT_TRUE(nic_hint_eligible(s));
  s.role = 1;
  EXPECT_FALSE(nic_hint_applies(s));  // a receiver on HTTPS cannot
  EXPECT_FALSE(nic_hint_eligible(s));
}

// Every test gets its own new folder. The environment variable is cleared afterwards because it
// belongs to the whole process and would carry over into later tests.
class Receipts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nilvo-receipt-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so the template has to be a writable
    // string.
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    ::unsetenv("NILVO_RECEIPT_DIR");
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string read(const fs::path& p) {
    // Binary mode and a stream buffer iterator keep every space and newline, which the layout
    // checks below depend on.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
};

// A value of only spaces counts as unset, and spaces around a real path are trimmed.
TEST_F(Receipts, FolderFromEnvironment) {
  ::setenv("NILVO_RECEIPT_DIR", "   ", 1);
  EXPECT_FALSE(receipt_dir().has_value());
  ::setenv("NILVO_RECEIPT_DIR", (" " + root_.string() + " ").c_str(), 1);
  EXPECT_EQ(receipt_dir(), root_);
  ::unsetenv("NILVO_RECEIPT_DIR");
  EXPECT_FALSE(receipt_dir().has_value());
}

// Letters, digits, "-" and "_" stay and the other characters here are dropped; an id with nothing
// left becomes "unknown", and 100 characters are cut to 64.
TEST_F(Receipts, FileIdRule) {
  EXPECT_EQ(receipt_file_id("ab/cd.ef"), "abcdef");
  EXPECT_EQ(receipt_file_id("/./%"), "unknown");
  EXPECT_EQ(receipt_file_id(std::string(100, 'a')), std::string(64, 'a'));
  EXPECT_EQ(receipt_file_id("A-z_09"), "A-z_09");
}

TEST_F(Receipts, WrittenDeepAndReplaced) {
  SessionLink s;
  s.transport = 2;
  s.relayed = true;
  s.sas = "12345678";
  s.peer_fingerprint = std::string(64, 'f');
  FileManifest a{.name = "a.txt", .size = 3};
  FileManifest b{.name = "b.txt", .size = 4, .rel_path = "d/b.txt"};
  b.root_hash.fill(0x11);
  auto r = build_delivery_receipt(s, "t-1", {{a, "/x/a.txt"}, {b, "/x/d/b.txt"}});
  EXPECT_GT(r.received_at_ms, 0);
  ASSERT_EQ(r.files.size(), 2u);
  // Each 0x11 byte prints as "11", so 32 bytes give 64 ones.
  EXPECT_EQ(r.files[1].root_hash_hex, std::string(32, '1') + std::string(32, '1'));
  EXPECT_EQ(r.files[1].saved_path, "/x/d/b.txt");
  // Neither folder exists yet, so the write has to create both levels.
  const fs::path deep = root_ / "one" / "two";
  auto written = write_receipt(deep, r);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(fs::path(*written).filename(), "nilvo-receipt-t-1.json");
  const std::string text = read(*written);
  // The prefix fixes key order and indentation, and stops before the time, which differs on each
  // run.
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"transferId\": \"t-1\",\n  \"receivedAtMs\": ")) << text;
  EXPECT_NE(text.find("\"transport\": \"https\",\n  \"relayed\": true,"), std::string::npos) << text;
  EXPECT_NE(text.find("{\n      \"name\": \"a.txt\",\n      \"size\": 3,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"relPath\": \"d/b.txt\""), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));

  // The same transfer id gives the same file name, so this write replaces the first receipt and
  // the old path reads the new text.
  r.files.clear();
  ASSERT_TRUE(write_receipt(deep, r).has_value());
  EXPECT_NE(read(*written).find("\"files\": []"), std::string::npos);

  // A folder path naming a regular file: the write fails with the system's text.
  std::ofstream(root_ / "plain") << "x";
  auto failed = write_receipt(root_ / "plain", r);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().empty());
}

}  // namespace
}  // namespace nilvo::agent
