// `nilvo cloud` against the hosted storage of a real hub: `nilvod --embed-signal` requiring
// sign-in, with its object store in a local folder and its accounting in a real PostgreSQL;
// two accounts signed in through a real OpenID provider and a headless Chromium.
//
// One run walks the commands in the order a user meets them: status, uploads and downloads
// compared byte for byte, folders, renames and deletions, a folder of many files both ways, a
// multipart upload killed half-way and resumed, the plan and quota refusals, and share links.
#include "cli/profile_commands.hpp"
#include "cloud/speedtest.hpp"
#include "cloud/state.hpp"
#include "pg/testing/temp_cluster.hpp"
#include "runtime/runtime.hpp"
#include "s3/client.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "tests/e2e/signed_in_hub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::EnvList;

constexpr std::uint64_t kMiB = 1024 * 1024;

class CliCloud : public SignedInHub {
 protected:
  // `nilvo cloud --signal <hub> <args>` as `who`.
  Run cloud(const std::string& who, std::vector<std::string> args, std::chrono::seconds limit = 120s,
            const EnvList& extra = {}) {
    args.insert(args.begin(), {"cloud", "--signal", hub_url_});
    return nilvo(who, std::move(args), limit, extra);
  }

  // The hub with its storage QUIC endpoint on loopback.
  void start_quic_hub(const std::string& pg) {
    start_hub(pg, {{"NILVO_CLOUD_QUIC_ADDR", "127.0.0.1:0"}});
    ASSERT_TRUE(hub_);
    ASSERT_TRUE(hub_->wait_line("nilvo-signal: cloud QUIC upload ENABLED on 127.0.0.1:"))
        << ::testing::PrintToString(hub_->lines());
  }
};

TEST_F(CliCloud, StatusTransfersFoldersResumeRefusalsAndShares) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  start_hub(cluster.url());
  ASSERT_TRUE(hub_);

  // Signed out: the status names the missing sign-in, nothing on standard output.
  auto out = cloud("alice", {"status"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_NE(out.err.find("nilvo: error: not signed in: not signed in \xE2\x80\x94 run `nilvo login`"), std::string::npos)
      << out.err;

  login("alice");
  login("bob");

  // --- status ---
  auto st = cloud("alice", {"status"});
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("Plan:    premium\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("Storage: 0 B / 419.4 MB  (0 object(s))\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("Transport: HTTP \xC2\xB7 HTTP/1.1 [http1] (not QUIC)\nHTTP mode: http1\n"), std::string::npos)
      << st.out;
  EXPECT_NE(st.out.find("Speedtest: none stored (run `nilvo cloud speedtest`)\n"), std::string::npos) << st.out;
  auto bad_mode = cloud("alice", {"--http-mode", "http3", "status"});
  EXPECT_EQ(bad_mode.status, 1);
  EXPECT_NE(bad_mode.err.find("nilvo: error: --http-mode 'http3': expected auto, h2-adaptive or http1\n"),
            std::string::npos)
      << bad_mode.err;

  // --- the speed test leaves its steering record, which status shows and --forget drops ---
  // (first, while the hub's profile-key budget of ten a minute per account is still full: every
  // command fetches the profile key)
  auto speed = cloud("alice", {"speedtest", "--mb", "1", "--parallel", "2"});
  ASSERT_EQ(speed.status, 0) << speed.err;
  EXPECT_NE(speed.err.find("Speedtest: 1 MiB \xC3\x97 (1 stream, then 2 parallel), each way\xE2\x80\xA6\n"),
            std::string::npos)
      << speed.err;
  EXPECT_TRUE(speed.out.starts_with("HTTP mode: http1\nTransport: HTTP \xC2\xB7 HTTP/1.1 [http1]\n")) << speed.out;
  EXPECT_NE(speed.out.find("\nVerdict:\n  upload: "), std::string::npos) << speed.out;
  EXPECT_EQ(speed.out.find("QUIC upload:"), std::string::npos) << speed.out;
  EXPECT_NE(speed.out.find("Stored as this server's steering record"), std::string::npos) << speed.out;
  auto measured = cloud("alice", {"status"});
  EXPECT_NE(measured.out.find("Speedtest: measured just now over HTTP \xC2\xB7 HTTP/1.1 [http1]: 1\xC3\x97 "), std::string::npos)
      << measured.out;
  EXPECT_NE(measured.out.find("QUIC not measured\n"), std::string::npos) << measured.out;
  EXPECT_EQ(cloud("alice", {"ls"}).out.find(".nilvo-speedtest"), std::string::npos);
  auto forget = cloud("alice", {"speedtest", "--forget"});
  EXPECT_EQ(forget.out, "Forgot the stored speedtest for " + storage_url_ +
                            " \xE2\x80\x94 uploads use the --quic-driven lane and the default fan-out until the next "
                            "measurement.\n");
  EXPECT_NE(cloud("alice", {"status"}).out.find("Speedtest: none stored"), std::string::npos);

  // --- uploads and downloads, byte for byte: one request and multipart ---
  const std::string small = random_bytes(300 * 1024 + 7, 1);
  const std::string large = random_bytes(20 * kMiB + 12345, 2);
  write_file(dir_ / "in" / "small.bin", small);
  write_file(dir_ / "in" / "large.bin", large);
  auto up = cloud("alice", {"up", (dir_ / "in" / "small.bin").string()});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(up.out.starts_with("Uploaded small.bin")) << up.out;
  up = cloud("alice", {"up", (dir_ / "in" / "large.bin").string(), "/docs/"}, 120s,
             {{"NILVO_CLOUD_QUIC_DEBUG", "1"}, {"NILVO_INFLIGHT_BUDGET_MB", "8"}});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(up.out.starts_with("Uploaded docs/large.bin")) << up.out;
  EXPECT_NE(up.err.find("dispatch: QUIC not tried (enabled=false, forced=false, measured=false, total=20983865)\n"),
            std::string::npos)
      << up.err;
  EXPECT_NE(up.err.find("multipart: "), std::string::npos) << up.err;
  // The same name again is refused with its size; --force overwrites.
  auto again = cloud("alice", {"up", (dir_ / "in" / "small.bin").string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("nilvo: error: 'small.bin' already exists (307.2 KB"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("). Re-run with --force to overwrite.\n"), std::string::npos) << again.err;
  EXPECT_EQ(cloud("alice", {"up", (dir_ / "in" / "small.bin").string(), "--force"}).status, 0);

  auto down = cloud("alice", {"down", "docs/large.bin", "--to", (dir_ / "got").string()});
  ASSERT_EQ(down.status, 0) << down.err;
  // The rate follows the path unless the download took no measurable time.
  const std::string saved = down.out.substr(0, down.out.find('\n'));
  EXPECT_EQ(saved.substr(0, saved.find(" \xC2\xB7")), "Saved " + (dir_ / "got" / "large.bin").string()) << down.out;
  EXPECT_TRUE(read_file(dir_ / "got" / "large.bin") == large);
  ASSERT_EQ(cloud("alice", {"down", "small.bin", "--to", (dir_ / "got").string()}).status, 0);
  EXPECT_TRUE(read_file(dir_ / "got" / "small.bin") == small);
  auto missing = cloud("alice", {"down", "nope.bin", "--to", (dir_ / "got").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nilvo: error: 404: "), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(dir_ / "got" / "nope.bin"));
  // A folder asked for as a file is named as a folder, with the option that fetches it.
  auto folder = cloud("alice", {"down", "docs", "--to", (dir_ / "got").string()});
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.err.find("nilvo: error: 'docs' is a folder \xE2\x80\x94 add --dir to download it with everything in it\n"),
            std::string::npos)
      << folder.err;
  // A folder upload says what storage does not take: a link, an empty folder.
  write_file(dir_ / "mixed" / "kept.txt", "kept");
  fs::create_directories(dir_ / "mixed" / "hollow");
  fs::create_symlink(dir_ / "mixed" / "kept.txt", dir_ / "mixed" / "link.txt");
  auto mixed = cloud("alice", {"up", (dir_ / "mixed").string(), "sorts"});
  ASSERT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_TRUE(mixed.out.starts_with("Uploaded 1 file(s) from mixed/")) << mixed.out;
  EXPECT_NE(mixed.err.find("note: not uploaded: mixed/link.txt (a symbolic link)\n"), std::string::npos) << mixed.err;
  EXPECT_NE(mixed.err.find("note: not uploaded: mixed/hollow/ (an empty folder)\n"), std::string::npos) << mixed.err;

  // --- folders, renames, deletions ---
  auto mk = cloud("alice", {"mkdir", "archive"});
  ASSERT_EQ(mk.status, 0) << mk.err;
  EXPECT_EQ(mk.out, "Created archive/\n");
  auto mv = cloud("alice", {"mv", "small.bin", "archive/renamed.bin"});
  ASSERT_EQ(mv.status, 0) << mv.err;
  EXPECT_EQ(mv.out, "Renamed small.bin \xE2\x86\x92 archive/renamed.bin\n");
  auto ls = cloud("alice", {"ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("         -  archive/\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("         -  docs/\n"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("small.bin"), std::string::npos) << ls.out;
  ls = cloud("alice", {"ls", "archive"});
  EXPECT_EQ(ls.out, "  307.2 KB  renamed.bin\n");
  auto rm = cloud("alice", {"rm", "archive", "--dir"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "Deleted archive\n");
  ls = cloud("alice", {"ls"});
  EXPECT_EQ(ls.out.find("archive"), std::string::npos) << ls.out;
  mk = cloud("alice", {"mkdir", "empty"});
  EXPECT_EQ(cloud("alice", {"ls", "empty"}).out, "(empty)\n");

  // --- a folder of many files, up and down again ---
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) {
    write_file(dir_ / "photos" / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"),
               "file " + std::to_string(i) + "\n");
  }
  auto many = cloud("alice", {"up", (dir_ / "photos").string(), "trips"}, 600s);
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_TRUE(many.out.starts_with("Uploaded 2000 file(s) from photos/")) << many.out;
  auto many_again = cloud("alice", {"up", (dir_ / "photos").string(), "trips"});
  EXPECT_EQ(many_again.status, 1);
  EXPECT_NE(many_again.err.find("'trips/photos' already exists ("), std::string::npos) << many_again.err;
  auto many_down = cloud("alice", {"down", "trips/photos/", "--dir", "--to", (dir_ / "back").string()}, 600s);
  ASSERT_EQ(many_down.status, 0) << many_down.err;
  EXPECT_TRUE(many_down.out.starts_with("Saved 2000 file(s) \xE2\x86\x92 " + (dir_ / "back" / "photos").string()))
      << many_down.out;
  int same = 0;
  for (int i = 0; i < kFiles; ++i) {
    const auto rel = fs::path("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt");
    same += read_file(dir_ / "back" / "photos" / rel) == "file " + std::to_string(i) + "\n" ? 1 : 0;
  }
  EXPECT_EQ(same, kFiles);

  // --- a multipart upload killed half-way, then resumed ---
  const std::string big = random_bytes(96 * kMiB, 3);
  write_file(dir_ / "in" / "big.bin", big);
  const std::vector<std::string> big_up{NILVO_BIN, "cloud", "--signal", hub_url_, "up", (dir_ / "in" / "big.bin").string()};
  auto throttled = env("alice");
  throttled.emplace_back("NILVO_INFLIGHT_BUDGET_MB", "2");  // 1 MiB parts, two at a time
  {
    auto first = testkit::spawn_child(big_up, throttled);
    ASSERT_TRUE(first);
    // Killed once a tenth is up.
    const bool progressed = wait_until(
        [&] {
          const auto err = (*first)->err();
          for (int p = 10; p < 90; ++p) {
            if (err.find("Uploading: " + std::to_string(p) + "%") != std::string::npos ||
                err.find("Uploading:  " + std::to_string(p) + "%") != std::string::npos)
              return true;
          }
          return false;
        },
        120s);
    (*first)->kill(SIGKILL);
    (void)(*first)->wait(10s);
    ASSERT_TRUE(progressed) << (*first)->err();
  }
  auto second = testkit::spawn_child(big_up, throttled);
  ASSERT_TRUE(second);
  ASSERT_EQ((*second)->wait(180s).value_or(-1), 0) << (*second)->err();
  // The first line drawn already counts the parts the hub held.
  const std::string resumed = (*second)->err();
  const auto first_line = resumed.substr(0, resumed.find('%'));
  EXPECT_EQ(first_line.find("Uploading:   0"), std::string::npos) << resumed.substr(0, 200);
  ASSERT_EQ(cloud("alice", {"down", "big.bin", "--to", (dir_ / "got").string()}).status, 0);
  EXPECT_TRUE(read_file(dir_ / "got" / "big.bin") == big);

  // --- refusals: the free plan writes nothing; the quota stops an upload before its bytes ---
  auto bob_status = cloud("bob", {"status"});
  EXPECT_EQ(bob_status.status, 0) << bob_status.err;
  EXPECT_NE(bob_status.out.find("Plan:    free\n"), std::string::npos) << bob_status.out;
  auto bob_up = cloud("bob", {"up", (dir_ / "in" / "small.bin").string()});
  EXPECT_EQ(bob_up.status, 1);
  EXPECT_NE(bob_up.err.find("nilvo: error: "), std::string::npos) << bob_up.err;
  EXPECT_EQ(cloud("bob", {"ls"}).out, "(empty)\n");
  // Bob sees none of alice's files.
  auto bob_down = cloud("bob", {"down", "big.bin", "--to", (dir_ / "bob-got").string()});
  EXPECT_EQ(bob_down.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "bob-got" / "big.bin"));

  {
    std::ofstream sparse(dir_ / "in" / "huge.bin", std::ios::binary);
  }
  fs::resize_file(dir_ / "in" / "huge.bin", 400 * kMiB);
  auto huge = cloud("alice", {"up", (dir_ / "in" / "huge.bin").string()});
  EXPECT_EQ(huge.status, 1);
  EXPECT_NE(huge.err.find("nilvo: error: storage quota exceeded ("), std::string::npos) << huge.err;

  // --- share links ---
  auto share = cloud("alice", {"share", "docs/large.bin", "--password", "pw1", "--max-downloads", "3"});
  ASSERT_EQ(share.status, 0) << share.err;
  ASSERT_TRUE(share.out.ends_with("\n")) << share.out;
  const std::string link = share.out.substr(0, share.out.size() - 1);
  const std::string token = link.substr(link.rfind('/') + 1);
  EXPECT_NE(link.find("/s/"), std::string::npos) << link;
  auto shares = cloud("alice", {"shares"});
  ASSERT_EQ(shares.status, 0) << shares.err;
  EXPECT_EQ(shares.out, token + "  docs/large.bin  [password, 0/3 downloads]\n  " + link + "\n");
  auto nothing = cloud("alice", {"edit-share", token});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_NE(nothing.err.find("nothing to change \xE2\x80\x94 pass --expires-secs / --max-downloads / --password / "
                             "--clear-password"),
            std::string::npos);
  auto edit = cloud("alice", {"edit-share", token, "--clear-password", "--max-downloads", "0"});
  ASSERT_EQ(edit.status, 0) << edit.err;
  EXPECT_EQ(edit.out, "share updated\n");
  EXPECT_EQ(cloud("alice", {"shares"}).out, token + "  docs/large.bin  [0 downloads]\n  " + link + "\n");
  // An expiry reads as a date too, not only as Unix seconds.
  ASSERT_EQ(cloud("alice", {"edit-share", token, "--expires-secs", "7200"}).status, 0);
  const auto with_expiry = cloud("alice", {"shares"}).out;
  const std::string head = token + "  docs/large.bin  [expires @";
  ASSERT_TRUE(with_expiry.starts_with(head)) << with_expiry;
  const auto date_at = with_expiry.find(" (", head.size());
  ASSERT_NE(date_at, std::string::npos) << with_expiry;
  // "@<seconds> (YYYY-MM-DD HH:MM UTC), 0 downloads]"
  EXPECT_EQ(with_expiry.find_first_not_of("0123456789", head.size()), date_at) << with_expiry;
  EXPECT_EQ(with_expiry.substr(date_at + 2 + 16, 20), " UTC), 0 downloads]\n") << with_expiry;
  EXPECT_EQ(with_expiry.substr(date_at + 2, 2), "20") << with_expiry;
  ASSERT_EQ(cloud("alice", {"edit-share", token, "--expires-secs", "0"}).status, 0);
  EXPECT_EQ(cloud("bob", {"shares"}).out, "(no share links)\n");
  auto bob_revoke = cloud("bob", {"unshare", token});
  EXPECT_EQ(bob_revoke.status, 1);
  auto unshare = cloud("alice", {"unshare", token});
  ASSERT_EQ(unshare.status, 0) << unshare.err;
  EXPECT_EQ(unshare.out, "Revoked " + token + "\n");
  auto listed = cloud("alice", {"shares"});
  EXPECT_NE(listed.out.find("REVOKED]"), std::string::npos) << listed.out;

}

// The hub goes away in the middle of a multipart upload and comes back (same database, same
// object folder, a new port): the next upload of the file continues the stored session.
TEST_F(CliCloud, UploadContinuesAfterAHubRestart) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  start_hub(cluster.url());
  ASSERT_TRUE(hub_);
  login("alice");
  const std::string big = random_bytes(64 * kMiB, 4);
  write_file(dir_ / "in" / "big.bin", big);
  auto throttled = env("alice");
  throttled.emplace_back("NILVO_INFLIGHT_BUDGET_MB", "2");
  {
    auto first = testkit::spawn_child(
        {NILVO_BIN, "cloud", "--signal", hub_url_, "up", (dir_ / "in" / "big.bin").string()}, throttled);
    ASSERT_TRUE(first);
    const bool progressed = wait_until(
        [&] {
          const auto err = (*first)->err();
          for (int p = 10; p < 90; ++p) {
            if (err.find("Uploading:  " + std::to_string(p) + "%") != std::string::npos) return true;
          }
          return false;
        },
        120s);
    hub_.reset();
    ASSERT_TRUE(progressed) << (*first)->err();
    EXPECT_NE((*first)->wait(60s).value_or(0), 0) << (*first)->err();
  }
  start_hub(cluster.url());
  ASSERT_TRUE(hub_);
  auto second = testkit::spawn_child(
      {NILVO_BIN, "cloud", "--signal", hub_url_, "up", (dir_ / "in" / "big.bin").string()}, env("alice"));
  ASSERT_TRUE(second);
  ASSERT_EQ((*second)->wait(180s).value_or(-1), 0) << (*second)->err();
  const std::string resumed = (*second)->err();
  EXPECT_EQ(resumed.substr(0, resumed.find('%')).find("Uploading:   0"), std::string::npos) << resumed.substr(0, 200);
  ASSERT_EQ(cloud("alice", {"down", "big.bin", "--to", (dir_ / "got").string()}).status, 0);
  EXPECT_TRUE(read_file(dir_ / "got" / "big.bin") == big);
  auto st = cloud("alice", {"status"});
  EXPECT_NE(st.out.find("Storage: 67.1 MB / 419.4 MB  (1 object(s))\n"), std::string::npos) << st.out;
}

// The QUIC lane: the hub's storage QUIC endpoint takes a large file whole on one stream, pinned
// by the fingerprint /quic-info gives; a refusal there ends the upload without an HTTPS retry.
TEST_F(CliCloud, LargeFilesGoOverTheQuicLane) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_quic_hub(cluster.url()));
  login("alice");
  login("bob");
  const EnvList quic{{"NILVO_CLOUD_QUIC", "1"}, {"NILVO_CLOUD_QUIC_FORCE", "1"}, {"NILVO_CLOUD_QUIC_DEBUG", "1"}};

  const std::string large = random_bytes(24 * kMiB + 333, 7);
  write_file(dir_ / "in" / "quic.bin", large);
  auto up = cloud("alice", {"up", (dir_ / "in" / "quic.bin").string(), "/lane/"}, 120s, quic);
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_NE(up.err.find("dispatch: QUIC done"), std::string::npos) << up.err;
  EXPECT_EQ(up.err.find("QUIC unavailable"), std::string::npos) << up.err;
  auto down = cloud("alice", {"down", "lane/quic.bin", "--to", (dir_ / "got").string()});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(read_file(dir_ / "got" / "quic.bin"), large);
  auto st = cloud("alice", {"status"});
  EXPECT_NE(st.out.find("(1 object(s))"), std::string::npos) << st.out;

  // Bob's free plan is refused by the endpoint itself, with its text.
  auto refused = cloud("bob", {"up", (dir_ / "in" / "quic.bin").string()}, 120s, quic);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Cloud storage is not included in the Free plan"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("QUIC unavailable"), std::string::npos) << refused.err;
}

// The adaptive speed test (the daemon's), run in this process as alice: the calibration
// settles on a size, every phase is announced in order, the QUIC leg is measured on the hub's
// QUIC endpoint, and the record is stored for later uploads; the scratch folder is gone.
TEST_F(CliCloud, AdaptiveSpeedtestAnnouncesItsPhasesAndStoresTheRecord) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_quic_hub(cluster.url()));
  login("alice");
  // Signed in as the command line is at its start: the account, then its profile unlocked.
  for (const auto& [name, value] : env("alice")) ::setenv(name.c_str(), value.c_str(), 1);
  runtime::Runtime rt;
  cli::restore_signed_in_account();
  rt.block_on(cli::unlock_profile_at_start());
  cloud::CloudClient client = cloud::cloud_client_from_env(hub_url_);
  client.quic = true;
  std::vector<std::string> phases;
  auto record = rt.block_on(cloud::cloud_speedtest(client, 4, [&](std::string_view p) { phases.emplace_back(p); }));
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(phases, (std::vector<std::string>{"up1", "upn", "dn1", "dnn", "quic"}));
  EXPECT_EQ(record->parallel, 4u);
  EXPECT_GE(record->mb, 2u);
  EXPECT_LE(record->mb, 32u);
  for (const double bps : {record->single_up_bps, record->parallel_up_bps, record->single_down_bps,
                           record->parallel_down_bps})
    EXPECT_GT(bps, 0);
  ASSERT_TRUE(record->quic_up_bps);
  EXPECT_GT(*record->quic_up_bps, 0);
  const auto stored = cloud::stored_speedtest(client.base_url);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mb, record->mb);
  EXPECT_GT(stored->at, 0);
  EXPECT_EQ(cloud("alice", {"ls"}).out.find(".nilvo-speedtest"), std::string::npos);
  auto st = cloud("alice", {"status"});
  EXPECT_NE(st.out.find("(0 object(s))"), std::string::npos) << st.out;
}

// The hub's objects in an S3 bucket (a real s3rver) in place of a folder: the same commands
// keep every byte, multipart uploads included, and nothing is written beside the bucket.
TEST_F(CliCloud, TheObjectStoreInAnS3Bucket) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  auto server = s3::testing::S3rver::start();
  if (!server) NILVO_SKIP_UNLESS_CI() << server.error();
  s3::Client admin((*server)->profile("nilvo-cloud"), s3::testing::kS3rverKey);
  ASSERT_TRUE(admin.create_bucket());
  start_hub(cluster.url(), {{"NILVO_CLOUD_DIR", std::nullopt},
                            {"NILVO_CLOUD_S3_ENDPOINT", (*server)->endpoint()},
                            {"NILVO_CLOUD_S3_KEY", s3::testing::kS3rverKey},
                            {"NILVO_CLOUD_S3_SECRET", s3::testing::kS3rverKey}});
  ASSERT_TRUE(hub_);
  login("alice");
  const std::string small = random_bytes(100 * 1024 + 3, 11);
  const std::string large = random_bytes(20 * kMiB + 777, 12);
  write_file(dir_ / "in" / "small.bin", small);
  write_file(dir_ / "in" / "large.bin", large);
  ASSERT_EQ(cloud("alice", {"up", (dir_ / "in" / "small.bin").string()}).status, 0);
  auto up = cloud("alice", {"up", (dir_ / "in" / "large.bin").string(), "/docs/"}, 120s,
                  {{"NILVO_CLOUD_QUIC_DEBUG", "1"}, {"NILVO_INFLIGHT_BUDGET_MB", "4"}});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_NE(up.err.find("multipart: "), std::string::npos) << up.err;
  for (int i = 0; i < 20; ++i) write_file(dir_ / "tree" / ("t" + std::to_string(i) + ".txt"), std::to_string(i));
  ASSERT_EQ(cloud("alice", {"up", (dir_ / "tree").string()}).status, 0);

  ASSERT_EQ(cloud("alice", {"down", "docs/large.bin", "--to", (dir_ / "got").string()}).status, 0);
  EXPECT_TRUE(read_file(dir_ / "got" / "large.bin") == large);
  ASSERT_EQ(cloud("alice", {"mv", "small.bin", "docs/moved.bin"}).status, 0);
  ASSERT_EQ(cloud("alice", {"down", "docs/moved.bin", "--to", (dir_ / "got").string()}).status, 0);
  EXPECT_TRUE(read_file(dir_ / "got" / "moved.bin") == small);
  auto tree = cloud("alice", {"down", "tree/", "--dir", "--to", (dir_ / "back").string()});
  ASSERT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(read_file(dir_ / "back" / "tree" / "t19.txt"), "19");
  auto ls = cloud("alice", {"ls", "docs"});
  EXPECT_NE(ls.out.find("large.bin"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("moved.bin"), std::string::npos) << ls.out;
  auto st = cloud("alice", {"status"});
  EXPECT_NE(st.out.find("(22 object(s))"), std::string::npos) << st.out;
  ASSERT_EQ(cloud("alice", {"rm", "docs", "--dir"}).status, 0);
  EXPECT_NE(cloud("alice", {"status"}).out.find("(20 object(s))"), std::string::npos);

  // Every object is in the bucket, under the account's prefix; no staged part is left over.
  auto listed = admin.list_objects("users/");
  ASSERT_TRUE(listed) << listed.error();
  std::size_t mine = 0;
  for (const auto& o : listed->objects) {
    EXPECT_TRUE(o.key.starts_with("users/user-1/")) << o.key;
    EXPECT_EQ(o.key.find("/.uploads/"), std::string::npos) << o.key;
    ++mine;
  }
  EXPECT_EQ(mine, 20u);
  EXPECT_FALSE(fs::exists(objects_dir()));
}

}  // namespace
}  // namespace nilvo::e2e
