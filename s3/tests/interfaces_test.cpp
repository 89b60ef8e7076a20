// Storage transfers spread over several local addresses: which address each request leaves
// from, the bytes counted per address, and the integrations that ignore the addresses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "s3/store.hpp"
#include "s3/tests/support/fake_s3.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "s3/tests/support/test_files.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo::s3 {
namespace {

using testing::FakeRequest;
using testing::FakeS3;
using testing::random_data;
using testing::read_file;
using testing::write_file;

const std::vector<std::string> kTwoAddresses = {"127.0.0.1", "127.0.0.2"};

// Bytes per address, in the order of the record's counters. The mutex guards the list while it is
// walked; the result is a copy that stays valid after the lock is released.
std::vector<std::uint64_t> counted(const InterfaceStats& stats) {
  std::lock_guard lock(stats.mutex);
  std::vector<std::uint64_t> out;
  for (const auto& c : stats.counters) out.push_back(c->load());
  return out;
}

// The return value is copied before the lock guard is destroyed, so the caller never reads the
// shared list unlocked.
std::vector<std::string> addresses(const InterfaceStats& stats) {
  std::lock_guard lock(stats.mutex);
  return stats.addresses;
}

TEST(SpreadTransfers, RangesLeaveFromEachAddressInTurn) {
  constexpr std::size_t kRange = 64 * 1024;
  // Ranges of 65536, 65536 and 1000 bytes: one more range than there are addresses, so the turn
  // has to wrap back to the first. The handler below captures this string by reference, so it is
  // declared before the fake and outlives it.
  const std::string data = random_data(2 * kRange + 1000, 7);
  FakeS3 fake([&](const FakeRequest& r) {
    if (r.method == "HEAD") return FakeS3::reply(200, "", {{"Content-Length", std::to_string(data.size())}});
    const auto& v = r.headers.at("range");  // bytes=a-b
    const auto dash = v.find('-');
    // The offset 6 skips "bytes=", and the end of a range is inclusive, hence b - a + 1 below:
    // "bytes=65536-131071" yields 65536 bytes.
    const auto a = std::stoull(v.substr(6, dash - 6)), b = std::stoull(v.substr(dash + 1));
    return FakeS3::reply(206, data.substr(a, b - a + 1),
                         {{"Content-Range", fmt::format("bytes {}-{}/{}", a, b, data.size())}});
  });
  auto integration = connect_profile(fake.profile(), "secret");
  ASSERT_TRUE(integration) << integration.error();
  // Set after connecting, so the transfer itself has to pick up the list.
  integration->interfaces = kTwoAddresses;
  testkit::ScratchDir dir("nilvo-s3-spread");
  TransferOptions options;
  options.part_size = kRange;
  options.parallelism = 1;  // one range after the other: the fake's log is in range order
  TransferProgress progress;
  // Nothing here creates "sub"; the download has to make the parent folder.
  auto got = download_object(*integration, "obj", dir.path() / "sub" / "obj", options, &progress);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_file(dir.path() / "sub" / "obj"), data);
  EXPECT_EQ(progress.bytes.load(), data.size());

  const auto seen = fake.requests();
  // Fatal on a mismatch, because the loop below indexes expected by the positions in seen.
  ASSERT_EQ(seen.size(), 4u);
  // The HEAD leaves from the first address without using up a turn: the first GET leaves from
  // there too.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"HEAD", "127.0.0.1"}, {"GET", "127.0.0.1"}, {"GET", "127.0.0.2"}, {"GET", "127.0.0.1"}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, expected[i].first) << i;
    EXPECT_EQ(seen[i].peer, expected[i].second) << i;
  }
  EXPECT_EQ(addresses(*integration->interface_stats), kTwoAddresses);
  // The first address carries ranges 1 and 3, 65536 + 1000 = 66536 bytes, and the second carries
  // 65536. The HEAD adds nothing.
  EXPECT_EQ(counted(*integration->interface_stats), (std::vector<std::uint64_t>{kRange + 1000, kRange}));
}

TEST(SpreadTransfers, AddressesThatCannotCarryATransferSendNothing) {
  std::atomic<int> requests{0};
  FakeS3 fake([&](const FakeRequest&) {
    ++requests;
    return FakeS3::reply(500, "");
  });
  auto integration = connect_profile(fake.profile(), "secret");
  ASSERT_TRUE(integration) << integration.error();
  testkit::ScratchDir dir("nilvo-s3-spread");
  write_file(dir.path() / "f", "x");
  struct Case {
    std::string address;
    std::string error;
  };
  for (const auto& c : {Case{"eth0", "build client bound to eth0: not an IP address"},
                        Case{"192.0.2.1", "build client bound to 192.0.2.1: Cannot assign requested address"}}) {
    // The usable address comes first, so a single bad entry must stop the whole transfer before
    // even the good address sends a request.
    integration->interfaces = {"127.0.0.1", c.address};
    auto up = upload_file(*integration, dir.path() / "f", "k", {});
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error(), c.error);
    auto down = download_object(*integration, "k", dir.path() / "g", {});
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), c.error);
  }
  EXPECT_EQ(requests.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "g"));
}

// Against a real S3 server: a multipart upload and a ranged download over two addresses, each
// part and range counted on the address that carried it; a folder integration ignores them.
TEST(SpreadTransfers, MultipartAndRangesOverTwoAddressesByteExact) {
  auto server = testing::S3rver::start();
  if (!server) {
    NILVO_SKIP_UNLESS_CI() << server.error();
  }
  Profile p = (*server)->profile("nilvo-spread");
  p.provider_id = "other-s3";
  auto integration = connect_profile(p, testing::kS3rverKey);
  ASSERT_TRUE(integration) << integration.error();
  // The reference cast throws if the store is not an S3Store. The bucket is made before the
  // addresses are set.
  ASSERT_TRUE(dynamic_cast<S3Store&>(*integration->store).client().create_bucket());
  integration->interfaces = kTwoAddresses;

  testkit::ScratchDir dir("nilvo-s3-spread");
  // 5 MiB is the smallest size S3 accepts for any part but the last.
  constexpr std::uint64_t kPart = 5 * 1024 * 1024;
  const std::string data = random_data(2 * kPart + 3000, 11);  // three parts
  write_file(dir.path() / "source", data);
  TransferOptions options;
  options.part_size = kPart;
  options.multipart_threshold = kPart;
  options.parallelism = 3;
  options.journal_dir = dir.path() / "journal";
  TransferProgress up;
  auto sent = upload_file(*integration, dir.path() / "source", "big.bin", options, &up);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(up.parts_sent.load(), 3u);
  const std::vector<std::uint64_t> shares = {kPart + 3000, kPart};  // parts 1 and 3, part 2
  // Three parts travel at once and may finish in any order, yet the totals are fixed at 5245880
  // and 5242880 bytes: the address follows from the part's number, not from timing.
  EXPECT_EQ(counted(*integration->interface_stats), shares);

  TransferProgress down;
  auto got = download_object(*integration, "big.bin", dir.path() / "out", options, &down);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_file(dir.path() / "out"), data);
  // Had the download added to the upload's record, both totals would be doubled.
  EXPECT_EQ(counted(*integration->interface_stats), shares);  // a fresh record for the download

  // A copy of the integration shares its record; a folder integration ignores the addresses.
  Profile folder = new_profile("folder", "local-mount");
  folder.bucket = (dir.path() / "mount").string();
  auto local = connect_profile(folder, "");
  ASSERT_TRUE(local) << local.error();
  // The address that made the S3 transfers fail in the test above; success here shows that nothing
  // tries to bind it.
  local->interfaces = {"192.0.2.1"};
  ASSERT_TRUE(upload_file(*local, dir.path() / "source", "copy.bin", options));
  ASSERT_TRUE(download_object(*local, "copy.bin", dir.path() / "copy", options));
  EXPECT_EQ(read_file(dir.path() / "copy"), data);
  EXPECT_TRUE(addresses(*local->interface_stats).empty());
}

}  // namespace
}  // namespace nilvo::s3
