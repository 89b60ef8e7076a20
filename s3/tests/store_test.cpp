// Every object-store kind through one table of cases: a local folder, Azure Blob Storage on a
// real emulator (Azurite, which checks every Shared Key signature) and S3 on s3rver.
#include "s3/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "s3/azure_store.hpp"
#include "s3/local_store.hpp"
#include "s3/object_ops.hpp"
#include "s3/tests/support/azurite.hpp"
#include "s3/tests/support/gcs_fake.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "s3/tests/support/test_files.hpp"
#include "tests/testkit/ci_skip.hpp"

namespace nilvo::s3 {
namespace {

using testing::random_data;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Counts the direct children of a folder, hidden and temporary files included. The iterator throws
// if the folder does not exist.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// Collects a read into one string; without a range the whole object is read. The sink returns true
// to keep the read going. A failed read is recorded as a test failure, and what had arrived by
// then is returned.
std::string read_all(const ObjectStore& store, const std::string& key, std::optional<ByteRange> range = {}) {
  std::string out;
  auto got = store.read(key, range, [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  EXPECT_TRUE(got) << key << ": " << got.error();
  return out;
}

// Runs each of its tests once per store kind. SetUp opens the store through connect_profile, as a
// front end would, and keeps the server behind it in a member, so the tests themselves see nothing
// but an ObjectStore and name the kind just where behaviour differs.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string kind = GetParam();
    if (kind == "local") {
      Profile p = new_profile("folder", "local-mount");
      // The blanks around the path must be trimmed, and the folder does not exist yet, so this
      // also covers making it on connect.
      p.bucket = "  " + (dir_.path() / "store/root").string() + " ";
      auto opened = connect_profile(p, "");
      ASSERT_TRUE(opened) << opened.error();
      store_ = opened->store;
    } else if (kind == "azure") {
      auto server = testing::Azurite::start();
      if (!server) {
        NILVO_SKIP_UNLESS_CI() << server.error();
      }
      azurite_ = std::move(*server);
      ::setenv("NILVO_AZURE_EMULATOR_URL", azurite_->endpoint().c_str(), 1);
      // The emulator address is read from the environment while connecting, so the variable is set
      // just around this call and does not leak into other tests.
      auto opened = connect_profile(azurite_->profile("nilvo-test"), "");
      ::unsetenv("NILVO_AZURE_EMULATOR_URL");
      ASSERT_TRUE(opened) << opened.error();
      // The container is made through AzureStore itself, hence the cast; a null result would mean
      // that the profile opened another kind of store.
      auto* azure = dynamic_cast<AzureStore*>(opened->store.get());
      ASSERT_NE(azure, nullptr);
      auto created = azure->create_container();
      ASSERT_TRUE(created) << created.error();
      ASSERT_TRUE(azure->create_container());  // again: already there
      store_ = opened->store;
    } else if (kind == "gcs") {
      auto server = testing::GcsFake::start("nilvo-test");
      ASSERT_TRUE(server) << server.error();
      gcs_ = std::move(*server);
      ::setenv("NILVO_GCS_TOKEN_URL", gcs_->token_url().c_str(), 1);
      // The blank before the JSON and the newline after it are what a pasted key tends to carry;
      // the connect has to accept them.
      auto opened = connect_profile(gcs_->profile("nilvo-test"), " " + gcs_->service_account_json() + "\n");
      ::unsetenv("NILVO_GCS_TOKEN_URL");
      ASSERT_TRUE(opened) << opened.error();
      store_ = opened->store;
    } else {
      auto server = testing::S3rver::start();
      if (!server) {
        NILVO_SKIP_UNLESS_CI() << server.error();
      }
      s3rver_ = std::move(*server);
      Profile p = s3rver_->profile("nilvo-test");
      p.provider_id = "other-s3";
      auto opened = connect_profile(p, testing::kS3rverKey);
      ASSERT_TRUE(opened) << opened.error();
      auto* s3 = dynamic_cast<S3Store*>(opened->store.get());
      ASSERT_NE(s3, nullptr);
      // A fresh server has no bucket, so it is made here before a test writes to it.
      ASSERT_TRUE(s3->client().create_bucket());
      store_ = opened->store;
    }
  }

  // Members are destroyed in reverse order: the store goes first, then the servers, and the
  // scratch folder last. Keep store_ at the end, or it could outlive the server it talks to.
  testkit::ScratchDir dir_{"nilvo-store"};
  std::unique_ptr<testing::Azurite> azurite_;
  std::unique_ptr<testing::S3rver> s3rver_;
  std::unique_ptr<testing::GcsFake> gcs_;
  std::shared_ptr<ObjectStore> store_;
};

TEST_P(StoreTest, FilesRoundTripByteExact) {
  ASSERT_TRUE(store_->check());
  // 0 B, small, and sizes that take several parts and several ranges.
  for (const std::uint64_t size : std::vector<std::uint64_t>{0, 1000, 11 * kMiB + 7, 10 * kMiB}) {
    SCOPED_TRACE(size);
    // The seed follows the size, so no two sizes share their data and a mix-up between objects
    // would show.
    const std::string data = random_data(size, static_cast<unsigned>(size + 1));
    const fs::path source = dir_.path() / "up" / std::to_string(size);
    write_file(source, data);
    TransferOptions up;
    // With 5 MiB parts, 11 MiB + 7 splits into 5, 5 and 1 MiB + 7, a short last part, while 10 MiB
    // splits into exactly two with nothing left over. The sizes 0 and 1000 stay below the
    // threshold.
    up.part_size = 5 * kMiB;
    up.multipart_threshold = 5 * kMiB;
    up.parallelism = 3;
    const std::string key = "files/" + std::to_string(size) + ".bin";
    auto put = store_->upload_file(source, key, up);
    ASSERT_TRUE(put) << put.error();
    auto info = store_->head(key);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->size, size);
    for (const std::size_t parallel : {1u, 3u}) {
      TransferOptions down;
      // The download splits at 4 MiB, unlike the upload, so its ranges cross the borders of the
      // uploaded parts: 10 MiB comes as 4, 4 and 2 MiB.
      down.part_size = 4 * kMiB;
      down.parallelism = parallel;
      // Each parallel count gets its own folder, so the second download cannot pass on the file
      // the first one left.
      const fs::path target = dir_.path() / ("down" + std::to_string(parallel)) / std::to_string(size);
      auto got = store_->download_file(key, target, down);
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(read_file(target) == data) << "parallel " << parallel;
      // The finished file must be the renamed or completed one, with no partial file left beside
      // it.
      for (const auto& e : fs::directory_iterator(target.parent_path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".nvpart")) << e.path();
    }
  }
  // Bytes in memory, multipart.
  const std::string data = random_data(7 * kMiB + 3, 9);
  auto put = store_->upload_buffer("mem.bin", data, 1 * kMiB, 5 * kMiB, 2);
  ASSERT_TRUE(put) << put.error();
  EXPECT_TRUE(read_all(*store_, "mem.bin") == data);
}

TEST_P(StoreTest, RangedReads) {
  const std::string data = random_data(300000, 4);
  ASSERT_TRUE(store_->put("r.bin", data));
  // Both ends of a range are inclusive: 5 to 104 is 100 bytes, and 299999 to 299999 is the last
  // byte alone.
  EXPECT_EQ(read_all(*store_, "r.bin", ByteRange{5, 104}), data.substr(5, 100));
  EXPECT_EQ(read_all(*store_, "r.bin", ByteRange{299999, 299999}), data.substr(299999));
  EXPECT_EQ(read_all(*store_, "r.bin", ByteRange{0, 299999}), data);
  auto count = store_->read_range_count("r.bin", ByteRange{1000, 1999});
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1000u);
  // The range starts at 300000, one past the last byte, and must fail instead of giving an empty
  // success.
  EXPECT_FALSE(store_->read("r.bin", ByteRange{300000, 300010}, [](std::string_view) { return true; }));
}

// An object replaced while a version of it is held: its reads give that version's bytes or fail
// with the object changed, never the new object's bytes (the local folder keeps the old file).
TEST_P(StoreTest, AnOpenVersionNeverReadsTheObjectThatReplacedIt) {
  // Both versions have the same length and differ in content alone, so a check of the size could
  // not tell them apart.
  const std::string first = random_data(300000, 5), second = random_data(300000, 6);
  ASSERT_TRUE(store_->put("v.bin", first));
  auto version = store_->open_version("v.bin");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ((*version)->info().size, first.size());
  ASSERT_TRUE(store_->put("v.bin", second));
  std::string got;
  // 1000 to 200999 inclusive is 200000 bytes, the same stretch that substr(1000, 200000) cuts from
  // the first version below.
  auto read = (*version)->read(ByteRange{1000, 200999}, [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  });
  if (GetParam() == "local") {
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(got == first.substr(1000, 200000));
  } else {
    ASSERT_FALSE(read) << "read " << got.size() << " bytes of the new object";
    // The exact text matters: it tells a replaced object apart from an ordinary failed read.
    EXPECT_EQ(read.error(), object_changed_text("v.bin"));
  }
  ASSERT_TRUE(store_->remove("v.bin"));
  EXPECT_EQ(store_->open_version("v.bin").error(), "v.bin: no such object");
}

TEST_P(StoreTest, ListingWithPrefixAndDelimiter) {
  // The keys are chosen to sit close together: "a/", "ab" and "a b/" all begin with "a", and one
  // name holds a blank and a plus sign, which a store has to encode in its requests.
  for (const std::string key : {"a/1.txt", "a/b/2.txt", "a/b/3.txt", "c.txt", "ab.txt", "a b/sp ace+x.txt"})
    ASSERT_TRUE(store_->put(key, "data of " + key)) << key;
  // Sorts the keys before comparing, so this test asks nothing about the order within a page.
  auto keys = [](const ListPage& page) {
    std::vector<std::string> out;
    for (const auto& o : page.objects) out.push_back(o.key);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto folder = store_->list("a/", "/");
  ASSERT_TRUE(folder) << folder.error();
  // With the delimiter, a/1.txt is listed itself, while a/b/2.txt and a/b/3.txt fold into the
  // single prefix "a/b/".
  EXPECT_EQ(keys(*folder), (std::vector<std::string>{"a/1.txt"}));
  EXPECT_EQ(folder->common_prefixes, (std::vector<std::string>{"a/b/"}));
  ASSERT_EQ(folder->objects.size(), 1u);
  // The content is "data of " and the key, 8 + 7 = 15 bytes.
  EXPECT_EQ(folder->objects[0].size, 15u);
  // The stores the hub keeps its files in tell when an object was written.
  const bool timed = GetParam() == "local" || GetParam() == "s3";
  if (timed) {
    // The lower bound catches a time that was left at 0 or not parsed.
    EXPECT_GT(folder->objects[0].modified, 1'600'000'000);
    EXPECT_GT(store_->head("a/1.txt").value_or(ObjectInfo{}).modified, 1'600'000'000);
  }
  // Without a delimiter the prefix is plain text, not a folder name, so "a" also matches "ab.txt"
  // and "a b/sp ace+x.txt", and nothing is folded.
  auto deep = store_->list("a");
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(keys(*deep), (std::vector<std::string>{"a b/sp ace+x.txt", "a/1.txt", "a/b/2.txt", "a/b/3.txt", "ab.txt"}));
  auto top = store_->list("", "/");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(keys(*top), (std::vector<std::string>{"ab.txt", "c.txt"}));
  auto prefixes = top->common_prefixes;
  // A blank sorts before a slash, so "a b/" comes ahead of "a/" in the expected list.
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"a b/", "a/"}));
  auto none = store_->list("zz/", "/");
  // A prefix that matches nothing is a success with an empty page, not an error.
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->objects.empty() && none->common_prefixes.empty());
  EXPECT_EQ(read_all(*store_, "a b/sp ace+x.txt"), "data of a b/sp ace+x.txt");
}

TEST_P(StoreTest, CopyRenameDeleteAndMissingObjects) {
  ASSERT_TRUE(store_->put("c.txt", "see"));
  auto copied = store_->copy("c.txt", "d/c.txt");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(read_all(*store_, "d/c.txt"), "see");
  auto moved = store_->rename("d/c.txt", "e/moved.txt");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read_all(*store_, "e/moved.txt"), "see");
  // After the rename the old key must be gone, with an error whose text callers can recognise as a
  // missing object; is_no_such_object_error is given this same text further down.
  auto gone = store_->head("d/c.txt");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find("no such object"), std::string::npos) << gone.error();
  ASSERT_TRUE(store_->remove("c.txt"));
  EXPECT_TRUE(store_->remove("c.txt"));  // already gone
  auto listed = store_->list("");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->objects.size(), 1u);
  EXPECT_EQ(listed->objects[0].key, "e/moved.txt");
  // No folder stays behind that the move emptied.
  auto top = store_->list("", "/");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->common_prefixes, (std::vector<std::string>{"e/"}));
  EXPECT_TRUE(is_no_such_object_error(gone.error(), "d/c.txt"));

  EXPECT_FALSE(store_->read("nothing.bin", std::nullopt, [](std::string_view) { return true; }));
  EXPECT_FALSE(store_->copy("nothing.bin", "x.bin"));
  const fs::path target = dir_.path() / "missing" / "nothing.bin";
  EXPECT_FALSE(store_->download_file("nothing.bin", target, TransferOptions{}));
  // A failed download must not leave an empty or partial file under the target's name.
  EXPECT_FALSE(fs::exists(target));
}

// The guards of every front end's rename and folder removal: a rename onto the key the object
// already has keeps it (a copy onto itself, then the delete, would lose it), and a folder path
// that trims to nothing under an empty prefix never empties the bucket.
TEST_P(StoreTest, RenameOntoItselfKeepsTheObjectAndTheBucketIsNeverRemovedWhole) {
  // The client is filled by hand around the fixture's store, with no prefix, so the root of its
  // tree is the whole bucket.
  StorageClient c;
  c.store = store_;
  c.kind = store_->kind();
  ASSERT_TRUE(store_->put("keep/a.txt", "a"));
  // The slashes around the new name are trimmed away, which makes it the key the object already
  // has. The call succeeds and the object must still be readable.
  ASSERT_TRUE(rename_item(c, "keep/a.txt", "/keep/a.txt/"));
  EXPECT_EQ(read_all(*store_, "keep/a.txt"), "a");
  ASSERT_TRUE(rename_item(c, "keep/a.txt", "keep/b.txt"));
  EXPECT_EQ(read_all(*store_, "keep/b.txt"), "a");
  // Each of these trims to nothing, and each is refused with the whole-bucket text before anything
  // is removed.
  for (const char* root : {"", "/", " // "}) {
    auto refused = remove_folder(c, root);
    ASSERT_FALSE(refused) << root;
    EXPECT_EQ(refused.error(), kWholeBucketText);
  }
  // The copy shares the same store and differs in its kind alone, so the wording of the refusal
  // follows the client's kind. The object is looked up afterwards to show that neither refusal
  // touched it.
  auto drive = c;
  drive.kind = BackendKind::GoogleDrive;
  EXPECT_EQ(remove_folder(drive, " / ").error(), kDriveRootText);
  EXPECT_TRUE(store_->head("keep/b.txt"));
  // Below a prefix, its folder is a folder like any other.
  c.prefix = "keep";
  // With the prefix "keep", the path "/" means the folder keep/, which holds one object; the
  // result is the number removed. A failure would turn into 0 here and not match.
  EXPECT_EQ(remove_folder(c, "/").value_or(0), 1u);
  EXPECT_FALSE(store_->head("keep/b.txt"));
}

// The parameter is also the suffix of the test's name, which GoogleTest limits to letters, digits
// and underscores. SetUp takes a kind it does not know for S3, so a new value here needs its own
// branch there.
INSTANTIATE_TEST_SUITE_P(Kinds, StoreTest, ::testing::Values("local", "azure", "s3", "gcs"),
                         [](const auto& info) { return info.param; });

// --- a local folder never lets a key out ------------------------------------------------------

TEST(LocalStoreTest, KeysNeverLeaveTheFolder) {
  testkit::ScratchDir dir("nilvo-local-store");
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "in");
  fs::create_directories(outside);
  write_file(outside / "secret.txt", "secret");
  write_file(root / "in" / "ok.txt", "ok");
  // Four links are laid: two lead to the outside folder, one by an absolute and one by a relative
  // path, one leads to a file there, and "self" leads back to its own parent, which stays inside
  // the root.
  fs::create_directory_symlink(outside, root / "link");
  fs::create_directory_symlink("../../outside", root / "in" / "up");
  fs::create_symlink(outside / "secret.txt", root / "file-link");
  fs::create_directory_symlink("../in", root / "in" / "self");
  auto store = LocalStore::open(root);
  ASSERT_TRUE(store) << store.error();
  const auto& s = **store;
  // Some of these keys would end at a file inside the root, such as "in//ok.txt" or "./in/ok.txt",
  // and are refused all the same: a key must be in its plain form, not merely resolve to a good
  // place. The NUL key gives its length, 11, because a plain literal would end at the NUL and
  // become the valid "in/ok.txt".
  for (const std::string& key : std::vector<std::string>{"../outside/secret.txt", "/etc/passwd",
                                                         "in/../../outside/secret.txt", "in//ok.txt", "./in/ok.txt",
                                                         "link/secret.txt", "in/up/secret.txt", "", "in/",
                                                         std::string("in/ok.txt\0x", 11), "in\\ok.txt"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(s.head(key));
    EXPECT_FALSE(s.read(key, std::nullopt, [](std::string_view) { return true; }));
    EXPECT_FALSE(s.put(key, "x"));
    // The other side of each copy and rename is a good key, so the refusal has to come from the
    // key under test, as source and as target.
    EXPECT_FALSE(s.copy("in/ok.txt", key));
    EXPECT_FALSE(s.copy(key, "in/copy.txt"));
    EXPECT_FALSE(s.rename("in/ok.txt", key));
    EXPECT_FALSE(s.rename(key, "in/moved.txt"));
  }
  // A link to a file outside is not read; writing its key replaces the link, not the file.
  EXPECT_FALSE(s.head("file-link"));
  EXPECT_TRUE(s.put("file-link", "mine"));
  EXPECT_FALSE(fs::is_symlink(root / "file-link"));
  EXPECT_FALSE(s.put("link/new.txt", "x"));
  EXPECT_FALSE(s.put("in/up/new.txt", "x"));
  EXPECT_FALSE(s.remove("link/secret.txt"));
  EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
  // The count shows that no write went through a link and left a new file outside.
  EXPECT_EQ(entries_in(outside), 1u);
  EXPECT_EQ(read_file(root / "in" / "ok.txt"), "ok");
  // A link that stays inside the folder is followed; listings skip links.
  auto inside = s.head("in/self/ok.txt");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->size, 2u);
  auto listed = s.list("");
  ASSERT_TRUE(listed);
  // file-link counts now because the put made it an ordinary file. The links in/self and in/up add
  // nothing; following in/self, which points at its own parent, would list ok.txt again under ever
  // longer keys.
  ASSERT_EQ(listed->objects.size(), 2u);
  EXPECT_EQ(listed->objects[0].key, "file-link");
  EXPECT_EQ(listed->objects[1].key, "in/ok.txt");
}

TEST(LocalStoreTest, AFolderListingReadsOneLevelAsAWalkWould) {
  testkit::ScratchDir dir("nilvo-local-store");
  auto store = LocalStore::open(dir.path());
  ASSERT_TRUE(store);
  const auto& s = **store;
  for (const std::string key : {"a/x.txt", "a/deep/er/y.txt", "a/deep/z.txt", "b.txt"}) ASSERT_TRUE(s.put(key, key));
  // Neither the empty folders nor the one holding just a partial file contain an object, so
  // a/empty/ and a/pending/ must not show up as prefixes.
  fs::create_directories(dir.path() / "a" / "empty" / "too");
  fs::create_directories(dir.path() / "a" / "pending");
  write_file(dir.path() / "a" / "pending" / ".w.0011223344556677.nvpart", "half");
  for (const std::string prefix : {"a/", ""}) {
    SCOPED_TRACE(prefix);
    // An empty delimiter walks the whole tree, while "/" reads a single level. The two take
    // different ways to what has to be the same answer.
    auto level = s.list(prefix, "/");
    auto walked = s.list(prefix, "");
    ASSERT_TRUE(level && walked);
    std::vector<std::string> keys, folders;
    for (const auto& o : level->objects) keys.push_back(o.key);
    const std::vector<std::string> files = prefix.empty() ? std::vector<std::string>{"b.txt"} : std::vector<std::string>{"a/x.txt"};
    EXPECT_EQ(keys, files);
    // Under "a/", both a/deep/z.txt and a/deep/er/y.txt fold into "a/deep/"; at the top everything
    // under a/ folds into "a/".
    EXPECT_EQ(level->common_prefixes, prefix.empty() ? std::vector<std::string>{"a/"} : std::vector<std::string>{"a/deep/"});
    // The same as folding the whole walk.
    auto folded = fold_listing(walked->objects, prefix, "/");
    // Folding the walk is the reference: prefixes, keys, their order, etags and times must all
    // agree with the one-level listing.
    EXPECT_EQ(folded.common_prefixes, level->common_prefixes);
    ASSERT_EQ(folded.objects.size(), level->objects.size());
    for (std::size_t i = 0; i < folded.objects.size(); ++i) {
      EXPECT_EQ(folded.objects[i].key, level->objects[i].key);
      EXPECT_EQ(folded.objects[i].etag, level->objects[i].etag);
      EXPECT_EQ(folded.objects[i].modified, level->objects[i].modified);
    }
  }
}

TEST(LocalStoreTest, UnfinishedWritesLeaveNothing) {
  testkit::ScratchDir dir("nilvo-local-store");
  auto store = LocalStore::open(dir.path());
  ASSERT_TRUE(store);
  auto write = (*store)->start_multipart("big/file.bin", 10);
  ASSERT_TRUE(write);
  // One part is put and the write is never completed, so the key must not come into being.
  ASSERT_TRUE((*write)->put_part(0, 0, "01234"));
  auto listed = (*store)->list("");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->objects.empty());  // the temporary file is not an object
  (*write)->abort();
  // The abort removes the temporary file but the folder made for it stays, as the iterator needs
  // it to exist here.
  EXPECT_EQ(entries_in(dir.path() / "big"), 0u);
  EXPECT_FALSE((*store)->head("big/file.bin"));
}

// --- opening ------------------------------------------------------------------------------------

TEST(ConnectProfileTest, RefusalsAndFields) {
  testkit::ScratchDir dir("nilvo-connect");
  // Provider ids are matched exactly, so the capitals make this one unknown.
  Profile p = new_profile("x", "Amazon-S3");
  auto unknown = connect_profile(p, "s");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown provider 'Amazon-S3'");
  // These ids get another answer than an unknown one: they are recognised, but belong to a backend
  // that cannot be opened.
  for (const char* other : {"dropbox", "onedrive", "box"}) {
    p.provider_id = other;
    auto refused = connect_profile(p, "s");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the Other backend is not implemented yet — pick an S3-compatible, Azure, GCS, Google Drive, or "
              "local/mounted provider");
  }
  p.provider_id = "local-mount";
  // A path of blanks and a tab counts as empty after trimming and is refused, so it never names a
  // folder.
  p.bucket = " \t ";
  auto blank = connect_profile(p, "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "set a folder path");
  const fs::path folder = dir.path() / "a" / "b";
  p.bucket = folder.string();
  // Blanks and slashes go at both ends, the slash in the middle stays: " /photos/2024// " becomes
  // "photos/2024".
  p.prefix = " /photos/2024// ";
  auto local = connect_profile(p, "ignored");
  ASSERT_TRUE(local) << local.error();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(local->prefix, "photos/2024");
  // A local folder needs no secret, so the one passed in is not kept in the connection.
  EXPECT_EQ(local->secret, "");
  EXPECT_EQ(local->parallel, 8u);
  EXPECT_EQ(local->kind, BackendKind::LocalMount);
  EXPECT_EQ(local->store->kind(), BackendKind::LocalMount);
  p.prefix = "///";
  EXPECT_EQ(connect_profile(p, "")->prefix, "");
  // A plain file sits where a parent folder would have to be, so making the folder fails. The
  // reason after the path comes from the system, which is why just the start of the text is
  // compared.
  write_file(dir.path() / "file", "x");
  p.bucket = (dir.path() / "file" / "sub").string();
  auto not_folder = connect_profile(p, "");
  ASSERT_FALSE(not_folder);
  EXPECT_TRUE(not_folder.error().starts_with("create folder " + p.bucket + ": ")) << not_folder.error();
  // Asked not to make it, a missing folder is a missing bucket, and nothing is made.
  ConnectOptions asking;
  asking.make_local_folder = false;
  p.bucket = (dir.path() / "c" / "d").string();
  auto missing = connect_profile(p, "", asking);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such folder: " + p.bucket);
  // The text has to be one that is_missing_bucket_error recognises, since that is how a caller
  // tells this case from other failures.
  EXPECT_TRUE(is_missing_bucket_error(missing.error()));
  EXPECT_FALSE(fs::exists(dir.path() / "c"));
  p.bucket = folder.string();
  // The option forbids making a folder, not opening one that is there.
  EXPECT_TRUE(connect_profile(p, "", asking));

  // Azure: the account key must be base64; the emulator mode ignores the profile's account,
  // key and endpoint.
  Profile az = new_profile("az", "azure-blob");
  az.bucket = "photos";
  az.access_key = "acct";
  auto bad_key = connect_profile(az, "not base64!");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), "account key: not valid base64");
  az.endpoint = "http://127.0.0.1:1/x";
  auto plain = connect_profile(az, "a2V5");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "endpoint uses http:// but allow_http is not enabled for this profile");
  // With allow_http on, the same profile opens in emulator mode, and the key refused at first
  // passes because it is not used.
  az.allow_http = true;
  auto emulator = connect_profile(az, "not base64!");
  ASSERT_TRUE(emulator) << emulator.error();
  EXPECT_EQ(emulator->kind, BackendKind::AzureBlob);
  // The container name is still checked in emulator mode; capitals and underscores are not allowed
  // in Azure container names.
  az.bucket = "Bad_Name";
  EXPECT_FALSE(connect_profile(az, ""));

  // Google Drive is opened by the opener its module hands in.
  Profile drive = new_profile("d", "google-drive");
  // Without an opener in the options a Drive profile cannot be opened, whatever the token.
  EXPECT_FALSE(connect_profile(drive, "token"));
  ConnectOptions with_drive;
  // The opener hands back a local store, which shows that the connection's kind comes from the
  // profile and not from the store. Unlike with a local folder, the secret is kept.
  with_drive.google_drive = [&](const Profile&, const std::string& secret)
      -> std::expected<std::shared_ptr<ObjectStore>, std::string> {
    if (secret.empty()) return std::unexpected("no token");
    return std::shared_ptr<ObjectStore>(*LocalStore::open(dir.path()));
  };
  auto opened = connect_profile(drive, "token", with_drive);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->kind, BackendKind::GoogleDrive);
  EXPECT_EQ(opened->secret, "token");
}

// The last "/" belongs to neither part: a trailing one leaves an empty name, which the Drive
// uploads and renames refuse.
TEST(KeyNamesTest, SplitAtTheLastSlash) {
  // A key without a slash and one whose only slash comes first both give an empty parent, as
  // "c.txt" and "/top" show.
  const struct {
    std::string_view key, parent, name;
  } cases[] = {
      {"a/b/c.txt", "a/b", "c.txt"}, {"c.txt", "", "c.txt"}, {"a/", "a", ""}, {"/top", "", "top"}, {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto [parent, name] = split_key_name(c.key);
    EXPECT_EQ(parent, c.parent) << c.key;
    EXPECT_EQ(name, c.name) << c.key;
  }
}

// One "/" goes at either end, so a folder key and a key written with a leading "/" name the
// same object as the plain key. A key with an empty, "." or ".." segment or a control character
// is read leniently: empty segments dropped, the odd ones escaped into ordinary names.
TEST(KeyNamesTest, ObjectPathDropsOneSlashAtEitherEnd) {
  // The percent sign depends on the rest of the key: "50%/x/" is otherwise ordinary and keeps it,
  // while "a//50%" is read leniently and gives "a/50%25". Escaping it there keeps a literal
  // percent sign apart from the escapes written for odd segments.
  const struct {
    std::string_view key, path;
  } cases[] = {{"/a/b/", "a/b"},          {"a/b", "a/b"},         {"/", ""},
               {"", ""},                  {"dir/", "dir"},        {"50%/x/", "50%/x"},
               {"a//b", "a/b"},           {"//a//", "a"},         {"a/./b", "a/%2E/b"},
               {"a/../b", "a/%2E%2E/b"},  {"a/b\tc", "a/b%09c"}, {"a//50%", "a/50%25"}};
  for (const auto& c : cases) EXPECT_EQ(object_path(c.key), c.path) << c.key;
}

// The fake hands out tokens only for a JWT signed with the key it trusts.
TEST(GcsStoreTest, TokensOnlyForTheTrustedKey) {
  auto fake = testing::GcsFake::start("bucket-one");
  ASSERT_TRUE(fake) << fake.error();
  // The second server serves just to supply a service account signed with another key; the
  // requests go to the first one.
  auto other = testing::GcsFake::start("bucket-one");
  ASSERT_TRUE(other) << other.error();
  ::setenv("NILVO_GCS_TOKEN_URL", (*fake)->token_url().c_str(), 1);
  auto foreign = connect_profile((*fake)->profile("bucket-one"), (*other)->service_account_json());
  auto own = connect_profile((*fake)->profile("bucket-one"), (*fake)->service_account_json());
  auto anonymous = connect_profile((*fake)->profile("bucket-one"), "");
  auto missing = connect_profile((*fake)->profile("bucket-two"), (*fake)->service_account_json());
  ::unsetenv("NILVO_GCS_TOKEN_URL");
  // All four open without trouble, a foreign key and a missing bucket included: the credentials
  // and the bucket are first tried by check().
  ASSERT_TRUE(foreign && own && anonymous && missing);
  auto refused = foreign->store->check();
  ASSERT_FALSE(refused);
  // The token address refuses the foreign signature, so the failure is reported as a token request
  // and the bucket is never asked.
  EXPECT_EQ(refused.error(), "token request: HTTP 400");
  auto unauthenticated = anonymous->store->check();
  ASSERT_FALSE(unauthenticated);
  // An empty secret opens the store without credentials, so here it is the bucket request that is
  // refused, with 401.
  EXPECT_EQ(unauthenticated.error(), "bucket bucket-one: HTTP 401: Invalid Credentials");
  EXPECT_TRUE(own->store->check());
  auto no_bucket = missing->store->check();
  ASSERT_FALSE(no_bucket);
  // The key is good and a token is given out, which leaves the bucket's name as the cause.
  EXPECT_EQ(no_bucket.error(), "bucket bucket-two: HTTP 404: the bucket does not exist");
  Profile plain = (*fake)->profile("bucket-one");
  plain.allow_http = false;
  auto no_http = connect_profile(plain, (*fake)->service_account_json());
  ASSERT_FALSE(no_http);
  EXPECT_EQ(no_http.error(), "endpoint uses http:// but allow_http is not enabled for this profile");
  // A key file without a readable private key is refused while opening, before any request.
  EXPECT_EQ(connect_profile((*fake)->profile("bucket-one"), "{\"client_email\": \"x\"}").error(),
            "service account key: the private key cannot be read");
}

// Azurite checks every Shared Key signature: a request signed with another key is refused.
TEST(AzureStoreTest, ARequestSignedWithAnotherKeyIsRefused) {
  auto server = testing::Azurite::start();
  if (!server) {
    NILVO_SKIP_UNLESS_CI() << server.error();
  }
  ::setenv("NILVO_AZURE_EMULATOR_URL", (*server)->endpoint().c_str(), 1);
  ::setenv("NILVO_AZURE_EMULATOR_KEY", "bm90IHRoZSBlbXVsYXRvcidzIGtleQ==", 1);
  // Both settings are read while connecting. The key variable is removed before the second
  // connect, so the two stores differ in their key and share the server.
  auto wrong = connect_profile((*server)->profile("signed"), "");
  ::unsetenv("NILVO_AZURE_EMULATOR_KEY");
  auto right = connect_profile((*server)->profile("signed"), "");
  ::unsetenv("NILVO_AZURE_EMULATOR_URL");
  ASSERT_TRUE(wrong && right);
  // The reference cast throws if the profile opened another kind of store, which fails the test.
  auto refused = dynamic_cast<AzureStore&>(*wrong->store).create_container();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("create container signed: HTTP 403 AuthorizationFailure")) << refused.error();
  ASSERT_TRUE(dynamic_cast<AzureStore&>(*right->store).create_container());
  // The container exists by now, so this put can fail for its signature but not for a missing
  // container.
  EXPECT_FALSE(wrong->store->put("a.txt", "x"));
  EXPECT_TRUE(right->store->put("a.txt", "x"));
}

// A server that ignores the range, or sends more or fewer bytes than asked, never ends as a
// successful read.
TEST(StreamedGetTest, EveryLengthIsChecked) {
  // One scripted answer: its status, headers and body, sent without a network.
  struct Reply {
    long status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // Passes the scripted answer through streamed_get and returns the bytes its sink collected, or
  // its error.
  auto run = [](const Reply& reply, std::optional<ByteRange> range) {
    auto send = [&](const net::HttpClientOptions& o) -> std::expected<net::HttpClientResponse, std::string> {
      // A 2xx body goes to the sink in pieces of 3 bytes, so "2345" arrives as "234" and "5" and
      // the length has to be summed over the pieces. An empty body never calls the sink, so that
      // case has to be caught after the sending. Any other status carries its body in the response
      // instead.
      if (reply.status >= 200 && reply.status < 300) {
        for (std::size_t at = 0; at < reply.body.size(); at += 3)
          if (!o.body_sink(reply.status, reply.headers, std::string_view(reply.body).substr(at, 3)))
            return std::unexpected("stopped by the sink");
        return net::HttpClientResponse{reply.status, reply.headers, {}, {}};
      }
      return net::HttpClientResponse{reply.status, reply.headers, reply.body, {}};
    };
    std::string got;
    auto r = streamed_get(send, {}, "k", range, [&](std::string_view c) {
      got.append(c);
      return true;
    }, [](const net::HttpClientResponse& x) { return "failed " + std::to_string(x.status); });
    return r ? std::expected<std::string, std::string>(got) : std::unexpected(r.error());
  };
  // Inclusive at both ends: bytes 2 to 5 are four bytes, "2345" of the ten.
  const ByteRange r{2, 5};
  EXPECT_EQ(*run({206, {{"Content-Range", "bytes 2-5/10"}}, "2345"}, r), "2345");
  EXPECT_EQ(*run({200, {{"Content-Length", "10"}}, "0123456789"}, std::nullopt), "0123456789");
  // An empty object without any headers is a valid whole read, unlike an empty answer to a range.
  EXPECT_EQ(*run({200, {}, ""}, std::nullopt), "");
  const std::vector<std::pair<Reply, std::optional<ByteRange>>> bad = {
      {{200, {{"Content-Length", "10"}}, "0123456789"}, r},   // the range ignored
      {{206, {{"Content-Range", "bytes 0-3/10"}}, "0123"}, r}, // another range
      {{206, {{"Content-Range", "bytes 2-5/10"}}, "23"}, r},   // short
      {{206, {{"Content-Range", "bytes 2-5/10"}}, "234567"}, r},  // long
      {{206, {}, "2345"}, r},                                  // no Content-Range
      {{206, {{"Content-Range", "bytes 2-5/10"}}, ""}, r},     // nothing at all
      {{200, {{"Content-Length", "10"}}, "01234"}, std::nullopt},  // short whole object
      {{404, {}, ""}, std::nullopt},
      {{500, {}, "oops"}, r},
  };
  for (const auto& [reply, range] : bad) {
    SCOPED_TRACE(reply.status);
    SCOPED_TRACE(reply.body);
    EXPECT_FALSE(run(reply, range));
  }
  // streamed_get words a 404 itself, from the key; other failed statuses go to the callback passed
  // in, which gives "failed 500".
  EXPECT_EQ(run({404, {}, ""}, std::nullopt).error(), "k: no such object");
  EXPECT_EQ(run({500, {}, "oops"}, r).error(), "failed 500");
}

TEST(AzureSigningTest, StringToSignLayout) {
  // The headers and parameters go in unsorted and with mixed capitals; the layout wants names in
  // lower case and sorted. The length "0" is written as an empty field: after "PUT" come four
  // empty ones, the length among them, before the content type. The path follows the account name
  // with its %20 left encoded.
  const std::string s = azure_string_to_sign(
      "PUT", "0", "application/octet-stream",
      {{"x-ms-version", "2021-08-06"}, {"X-MS-Date", "Sat, 19 Dec 2026 22:00:00 GMT"}, {"x-ms-blob-type", "BlockBlob"}},
      "acct", "/c/a%20b", {{"comp", "block"}, {"blockid", "QUE="}, {"Restype", "x"}});
  EXPECT_EQ(s,
            "PUT\n\n\n\n\napplication/octet-stream\n\n\n\n\n\n\n"
            "x-ms-blob-type:BlockBlob\nx-ms-date:Sat, 19 Dec 2026 22:00:00 GMT\nx-ms-version:2021-08-06\n"
            "/acct/c/a%20b\nblockid:QUE=\ncomp:block\nrestype:x");
}

}  // namespace
}  // namespace nilvo::s3
