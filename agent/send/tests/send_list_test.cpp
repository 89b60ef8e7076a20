// The send list: an addition's per-path outcomes and notices in the order they arose, the plan's
// per-file limit over the whole list, removal and clearing with their change signals, and the
// background hashing of what an addition entered.
#include "agent/send/send_list.hpp"

#include "runtime/runtime.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nilvo::agent {
namespace {

namespace fs = std::filesystem;

// Each instance has its own folder tree and fresh host state, so ids start at 0 and tests cannot
// affect one another.
struct SendList {
  testkit::ScratchDir dir{"nilvo-send-list"};
  // canonical fails on a path that does not exist, and members are initialised in declaration
  // order, so dir has to stay above root.
  fs::path root = fs::canonical(dir.path());
  HostStatePtr host = new_host_state();
  SendList() {
    fs::create_directories(root / "photos" / "2024");
    fs::create_directories(root / "photos" / "links");
    std::ofstream(root / "photos" / "2024" / "a.jpg") << "aaaa";
    fs::create_symlink(root / "photos" / "2024" / "a.jpg", root / "photos" / "links" / "l");
    fs::create_directories(root / "odd:name");
    std::ofstream(root / "odd:name" / "x") << "x";
    // The sizes 5 and 6 sit on either side of the 5-byte plan limit used below.
    std::ofstream(root / "five.bin") << "12345";
    std::ofstream(root / "six.bin") << "123456";
  }
  std::string at(const char* name) const { return (root / name).string(); }
  // Reads the current value of the change signal through a new subscription; tests compare it
  // before and after a call to see whether a change was announced.
  std::uint64_t version() const { return host->subscribe().borrow(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& f : catalog_file_list(*host)) out.push_back(f.name);
    return out;
  }
};

TEST(SendList, AdditionOutcomesAndNoticesInOrder) {
  SendList s;
  const signal::PlanCell plan{"Free", 5};
  // six.bin is already listed: the limit applies to the whole list, not only to this addition.
  ASSERT_TRUE(build_catalog(*s.host, s.at("six.bin")));
  // The result keeps one entry per given path, in the given order, so paths[2] is the missing one.
  // A skipped item is not a failure, and a failing path does not stop five.bin after it from being
  // added.
  auto added = walk_host_paths(*s.host, {s.at("odd:name"), s.at("photos"), s.at("missing"), s.at("five.bin")}, plan);
  ASSERT_EQ(added.paths.size(), 4u);
  EXPECT_FALSE(added.paths[0].failure) << "a folder the receivers refuse by name is left out, named";
  EXPECT_EQ(added.paths[0].skipped, std::vector<std::string>{"odd:name (name not usable on the receiver)"});
  EXPECT_FALSE(added.paths[1].failure);
  EXPECT_EQ(added.paths[1].skipped, std::vector<std::string>{"photos/links/l (symlink)"});
  ASSERT_TRUE(added.paths[2].failure);
  EXPECT_EQ(added.jobs.size(), 2u) << "a.jpg and five.bin";
  ASSERT_EQ(added.oversize.size(), 1u);
  EXPECT_EQ(added.oversize[0].name, "six.bin");
  EXPECT_EQ(added.oversize[0].size, 6u);
  EXPECT_EQ(s.names(), (std::vector<std::string>{"a.jpg", "five.bin"})) << "a file of exactly the limit stays";

  // Notices follow the order of the paths, whether skipped or failed, and the oversize files come
  // last. The system's error text is taken from the result itself, so the test does not depend on
  // its wording.
  EXPECT_EQ(addition_notices(added),
            (std::vector<std::string>{"odd:name (name not usable on the receiver)", "photos/links/l (symlink)", s.at("missing") + ": " + *added.paths[2].failure,
                                      "six.bin (6 B) exceeds your Free plan limit (5 B) — upgrade at nilvo.app/pricing"}));
}

TEST(SendList, NoLimitWithoutPlanOrWithZero) {
  for (const auto& plan : {std::optional<signal::PlanCell>{}, std::optional<signal::PlanCell>{{"Pro", 0}}}) {
    SendList s;
    auto added = walk_host_paths(*s.host, {s.at("six.bin")}, plan);
    EXPECT_TRUE(added.oversize.empty());
    // The plan is left empty even when one with a limit of 0 was passed in, so both cases look the
    // same to later code.
    EXPECT_FALSE(added.plan);
    EXPECT_EQ(s.names(), std::vector<std::string>{"six.bin"});
    EXPECT_TRUE(addition_notices(added).empty());
  }
}

TEST(SendList, RemovalAndClearing) {
  SendList s;
  // The same path twice gives two entries. Ids follow the order of addition, 0, 1 and 2, so
  // removing id 1 below takes out six.bin.
  walk_host_paths(*s.host, {s.at("five.bin"), s.at("six.bin"), s.at("five.bin")}, std::nullopt);
  auto v = s.version();
  EXPECT_TRUE(remove_host_file(*s.host, 1));
  EXPECT_GT(s.version(), v);
  v = s.version();
  EXPECT_FALSE(remove_host_file(*s.host, 1)) << "the same id twice";
  EXPECT_EQ(s.version(), v) << "nothing changed, nothing signalled";
  EXPECT_EQ(s.names(), (std::vector<std::string>{"five.bin", "five.bin"}));

  for (int i = 0; i < 2; ++i) {  // an empty list is cleared (and signalled) too
    v = s.version();
    clear_host_basket(*s.host);
    EXPECT_GT(s.version(), v);
  }
  EXPECT_TRUE(catalog_file_list(*s.host).empty());
  walk_host_paths(*s.host, {s.at("five.bin")}, std::nullopt);
  // Three ids were used before the clear, so the next is 3; an old id can therefore not come to
  // mean a new file.
  EXPECT_EQ(catalog_file_list(*s.host).at(0).id, 3u) << "ids go on after a clear";
}

// Entries are found by halves while they stand in id order, and still found when concurrent
// additions left them out of it or some were taken out.
TEST(SendList, EntriesAreFoundWhateverTheirOrder) {
  // In 0, 2, 1, 4, 3 a search by halves for 2 meets 1 in the middle, goes right and misses it, so
  // such a list needs another way to find the entry.
  for (const std::vector<std::uint64_t>& ids : {std::vector<std::uint64_t>{0, 1, 2, 3, 4},
                                                 std::vector<std::uint64_t>{0, 2, 1, 4, 3},
                                                 std::vector<std::uint64_t>{4, 3, 2, 1, 0},
                                                 std::vector<std::uint64_t>{1, 5, 9}}) {
    auto host = new_host_state();
    // Entries are put in directly, because a normal addition would choose the ids itself and could
    // not produce these orders on demand.
    for (auto id : ids) host->entries.emplace_back(PendingEntry{"f" + std::to_string(id), "", nullptr, id, 1});
    // Ids 0 to 9 also cover the misses: for 1, 5, 9 that means one below the first entry and the
    // gaps between entries.
    for (std::uint64_t id = 0; id <= 9; ++id) {
      const bool there = std::find(ids.begin(), ids.end(), id) != ids.end();
      SCOPED_TRACE(id);
      auto it = find_entry(host->entries, id);
      // This has to stop the test on a mismatch, since the end iterator must not be dereferenced
      // below.
      ASSERT_EQ(it != host->entries.end(), there);
      if (there) {
        EXPECT_EQ(entry_id(*it), id);
      }
      EXPECT_EQ(offers_entry(*host, id), there);
    }
    // Removing one by one repeats the lookup on a shrinking list, including the unordered ones.
    for (auto id : ids) EXPECT_TRUE(remove_host_file(*host, id));
    EXPECT_TRUE(host->entries.empty());
  }
}

TEST(SendList, AddedOnThePoolThenHashed) {
  SendList s;
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  auto added = rt.block_on(add_host_paths(s.host, {s.at("photos"), s.at("five.bin")}));
  ASSERT_EQ(added.jobs.size(), 2u);
  // Files are listed as soon as they are added and stay pending until their hash is known.
  for (const auto& f : catalog_file_list(*s.host)) EXPECT_TRUE(f.pending) << f.name;
  // A file taken out before its hash is done never comes back.
  ASSERT_TRUE(remove_host_file(*s.host, added.jobs[1].id));
  // The job of the removed five.bin is still in this batch, so hashing must cope with an id that
  // is no longer listed. Only a.jpg is left, no longer pending.
  rt.block_on(hash_pending_files(s.host, std::move(added.jobs)));
  const auto rows = catalog_file_list(*s.host);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "a.jpg");
  EXPECT_FALSE(rows[0].pending);
}


}  // namespace
}  // namespace nilvo::agent
