// `nilvo s3` end to end on the stores that are not S3: Azure Blob Storage on a real emulator
// (Azurite on loopback, which checks every Shared Key signature), Google Cloud Storage on our
// own fake (which verifies the service-account JWTs) and a local folder. One flow
// for both: add, test, create-bucket, up and down of a file and of a folder byte-exact, list,
// mv, mkdir, delete, autotune.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include <map>

#include "s3/azure_store.hpp"
#include "s3/store.hpp"
#include "s3/tests/support/azurite.hpp"
#include "s3/tests/support/gcs_fake.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "s3/tests/support/test_files.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/netns.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nilvo::s3::testing::random_data;
using nilvo::s3::testing::read_file;
using nilvo::s3::testing::write_file;
using nilvo::testkit::EnvList;

// Fixture for one store kind per run: SetUp leaves the right `s3 add` arguments in add_ and the
// child's environment in env_, and the test then drives the built program only through nilvo().
// Config, keychain and HOME all point below dir_, so a run does not use the real ones of the user.
class CliStores : public ::testing::TestWithParam<std::string> {
 protected:
  // Each kind ends its branch with a return. Whatever is neither "local" nor "gcs" falls through
  // to the Azurite setup, so a new kind needs its own branch ahead of that.
  void SetUp() override {
    env_ = {{"NILVO_CONFIG_ROOT", (dir_.path() / "config").string()},
            {"NILVO_KEYCHAIN_DIR", (dir_.path() / "keychain").string()},
            {"NILVO_S3_SECRET", "unused-by-the-emulator"},
            {"HOME", dir_.path().string()}};
    if (GetParam() == "local") {
      // Neither `mounted` nor `store` is made here; the test later checks that the folder exists
      // once create-bucket has run.
      folder_ = dir_.path() / "mounted" / "store";
      add_ = {"s3", "add", "--name", "box", "--provider", "local-mount", "--bucket", folder_.string()};
      return;
    }
    if (GetParam() == "gcs") {
      auto fake = nilvo::s3::testing::GcsFake::start("e2e");
      ASSERT_TRUE(fake) << fake.error();
      gcs_ = std::move(*fake);
      // Index 2 is NILVO_S3_SECRET in the list above. An entry inserted before it would send the
      // key JSON into another variable.
      env_[2].second = gcs_->service_account_json();  // the secret: the service-account key
      env_.emplace_back("NILVO_GCS_TOKEN_URL", gcs_->token_url());
      add_ = {"s3", "add", "--name", "box", "--provider", "google-cloud", "--bucket", "e2e", "--endpoint",
              gcs_->base_url(), "--allow-http"};
      return;
    }
    auto server = nilvo::s3::testing::Azurite::start();
    // The code after this block dereferences server, so this branch must leave SetUp.
    if (!server) {
      NILVO_SKIP_UNLESS_CI() << server.error();
    }
    // The member keeps the emulator object alive after SetUp, for as long as the test runs
    // commands against it.
    azurite_ = std::move(*server);
    env_.emplace_back("NILVO_AZURE_EMULATOR_URL", azurite_->endpoint());
    // The test builds a second integration by overwriting positions 3 (the name) and 7 (the
    // bucket) of this list, so keep those two where they are.
    add_ = {"s3", "add", "--name", "box", "--provider", "azure-blob", "--bucket", "e2e", "--allow-http"};
    // The container is made beside the program: the command line does not create containers.
    ::setenv("NILVO_AZURE_EMULATOR_URL", azurite_->endpoint().c_str(), 1);
    // connect_profile runs inside the test process, which env_ does not reach, hence the setenv
    // just before. The variable is removed again ahead of the assertion, so a failed connect
    // cannot leave it set for later tests.
    auto opened = nilvo::s3::connect_profile(azurite_->profile("e2e"), "");
    ::unsetenv("NILVO_AZURE_EMULATOR_URL");
    ASSERT_TRUE(opened) << opened.error();
    // The cast is to a reference, so a store of another type throws std::bad_cast instead of
    // giving a null pointer.
    ASSERT_TRUE(dynamic_cast<nilvo::s3::AzureStore&>(*opened->store).create_container());
  }

  // Runs the program with args and waits for its output. args is a copy, so putting the binary in
  // front does not touch the caller's list (add_ is used twice for Azure). If the command cannot
  // be run, the failure is recorded and an empty result comes back, so callers can read the fields
  // without a check. The method may share the namespace's name because lookup before `::` ignores
  // functions.
  nilvo::testkit::CommandOutput nilvo(std::vector<std::string> args) {
    args.insert(args.begin(), NILVO_BIN);
    auto r = nilvo::testkit::run_command(args, env_);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nilvo::testkit::CommandOutput{};
  }

  nilvo::testkit::ScratchDir dir_{"nilvo-cli-stores"};
  // At most one of the two servers is set, according to the kind; for "local" both stay null.
  std::unique_ptr<nilvo::s3::testing::Azurite> azurite_;
  std::unique_ptr<nilvo::s3::testing::GcsFake> gcs_;
  fs::path folder_;
  std::vector<std::string> add_;
  EnvList env_;
};

// One long flow in which each step relies on what the earlier ones left in the store: the exact
// listings and the counts of 24 break if a step is added, dropped or moved without adjusting them.
TEST_P(CliStores, MovesFilesAndFoldersByteExact) {
  auto added = nilvo(add_);
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_TRUE(added.out.starts_with("Saved integration 'box' (s3-")) << added.out;
  auto made = nilvo({"s3", "create-bucket", "box"});
  if (GetParam() == "local") {
    EXPECT_EQ(made.out, "Created bucket '" + folder_.string() + "'.\n") << made.err;
    EXPECT_TRUE(fs::is_directory(folder_));
  } else {
    // Refusing is the expected result here, and the flow can go on because SetUp already provided
    // the e2e container or bucket.
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.err.find(fmt::format("creating a {} container/bucket", GetParam() == "gcs" ? "Gcs" : "AzureBlob")),
              std::string::npos)
        << made.err;
    EXPECT_NE(made.err.find("container/bucket isn't supported here — create it in the "
                            "provider's console, then connect"),
              std::string::npos)
        << made.err;
  }
  auto ok = nilvo({"s3", "test", "box"});
  EXPECT_EQ(ok.out, "OK — 'box' is reachable.\n") << ok.err;
  if (GetParam() == "azure") {
    // A missing container: the server's text stays escaped, the program's hint is a line.
    auto other = add_;
    other[3] = "nobox";
    other[7] = "missing-container";
    ASSERT_EQ(nilvo(other).status, 0);
    auto missing = nilvo({"s3", "test", "nobox"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("ContainerNotFound"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.err.find("Hint:"), std::string::npos) << "the bucket hint only: " << missing.err;
    // Exactly one newline means the whole error is a single line; a raw line break from the
    // server's text would raise the count.
    EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  }

  // A file above the multipart threshold (parts of 5 MiB) and one of 0 bytes.
  const auto big = random_data(17 * 1024 * 1024 + 3, 1);
  // big is 17,825,795 bytes: three full parts of 5 MiB and a last one of 2 MiB and 3 bytes, so a
  // short final part is covered too.
  write_file(dir_.path() / "in" / "big.bin", big);
  write_file(dir_.path() / "in" / "empty.bin", "");
  for (const char* name : {"big.bin", "empty.bin"}) {
    auto up = nilvo({"s3", "up", "box", (dir_.path() / "in" / name).string()});
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(up.out, fmt::format("Uploaded {} -> {}\n", (dir_.path() / "in" / name).string(), name));
    // The progress line on standard error, drawn complete and ended.
    const std::string done = name == std::string("big.bin") ? "100% (17.8 MB / 17.8 MB)" : "  0% (0 B / 0 B)";
    // Sizes are in decimal units: 17,825,795 bytes show as 17.8 MB, where binary units would give
    // 17.0. The empty file has a total of zero and stays at 0%, padded to the width of 100%. The
    // leading \r redraws the line in place, and \xC2\xB7 is the middle dot in UTF-8.
    EXPECT_NE(up.err.find(fmt::format("\rUploading {}: {} \xC2\xB7 ", name, done)), std::string::npos) << up.err;
    EXPECT_TRUE(up.err.ends_with("     \n")) << up.err;
  }
  std::map<std::string, std::string> tree;
  // Eight files in each of three folders, from 1 to 1220 bytes, with a blank in every name so that
  // keys needing encoding are covered. For example i = 5 gives "sub2/f 5.txt" with 266 bytes from
  // seed 105.
  for (int i = 0; i < 24; ++i)
    tree[fmt::format("sub{}/f {}.txt", i % 3, i)] = random_data(static_cast<std::size_t>(i * 53 + 1), 100 + i);
  for (const auto& [rel, data] : tree) write_file(dir_.path() / "docs" / rel, data);
  auto folder_up = nilvo({"s3", "up", "box", (dir_.path() / "docs").string(), "--parallel", "4"});
  ASSERT_EQ(folder_up.status, 0) << folder_up.err;
  EXPECT_EQ(folder_up.out, "Uploaded 24 file(s) from " + (dir_.path() / "docs").string() + "/\n");

  // Folders first, then by lower-cased name: Zeta.txt after empty.bin.
  write_file(dir_.path() / "in" / "Zeta.txt", "z");
  ASSERT_EQ(nilvo({"s3", "up", "box", (dir_.path() / "in" / "Zeta.txt").string()}).status, 0);
  // The size is right-aligned in 14 columns, followed by two blanks and the name; a folder has "-"
  // for its size. Plain byte order would put Zeta.txt ahead of big.bin.
  auto listed = nilvo({"s3", "list", "box"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "             -  docs/\n       17.8 MB  big.bin\n           0 B  empty.bin\n           1 B  Zeta.txt\n");
  // Removed again so that the last listing of the flow holds nothing but empty/.
  ASSERT_EQ(nilvo({"s3", "delete", "box", "Zeta.txt"}).status, 0);
  // Only the direct children appear, named relative to docs/; the 24 files below them do not.
  EXPECT_EQ(nilvo({"s3", "list", "box", "docs/"}).out,
            "             -  sub0/\n             -  sub1/\n             -  sub2/\n");

  for (const char* name : {"big.bin", "empty.bin"}) {
    const fs::path out = dir_.path() / "out" / name;
    // Nothing in the test makes the `out` folder, so the download has to create the parent of its
    // target.
    auto down = nilvo({"s3", "down", "box", name, out.string(), "--parallel", "3"});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(read_file(out), name == std::string("big.bin") ? big : "");
  }
  auto folder_down = nilvo({"s3", "down", "box", "docs/", (dir_.path() / "back").string()});
  ASSERT_EQ(folder_down.status, 0) << folder_down.err;
  EXPECT_EQ(folder_down.out, "Saved 24 object(s) from docs/ -> " + (dir_.path() / "back").string() + "\n");
  EXPECT_NE(folder_down.err.find("\rDownloading docs/: 100% ("), std::string::npos) << folder_down.err;
  // The docs/ part of the key is dropped on the way down: "docs/sub2/f 5.txt" lands in back/sub2/f
  // 5.txt.
  for (const auto& [rel, data] : tree) EXPECT_EQ(read_file(dir_.path() / "back" / rel), data) << rel;

  auto missing = nilvo({"s3", "down", "box", "nothing.bin", (dir_.path() / "none.bin").string()});
  EXPECT_EQ(missing.status, 1);
  // A failed download must not leave an empty or partial file at the target.
  EXPECT_FALSE(fs::exists(dir_.path() / "none.bin"));

  auto mv = nilvo({"s3", "mv", "box", "big.bin", "moved/big.bin"});
  ASSERT_EQ(mv.status, 0) << mv.err;
  EXPECT_EQ(mv.out, "Moved big.bin -> moved/big.bin\n");
  // Fetched again because the "Moved" message says nothing about the bytes. That the old key is
  // gone shows in the final listing, which has no big.bin.
  ASSERT_EQ(nilvo({"s3", "down", "box", "moved/big.bin", (dir_.path() / "moved.bin").string()}).status, 0);
  EXPECT_EQ(read_file(dir_.path() / "moved.bin"), big);
  ASSERT_EQ(nilvo({"s3", "mkdir", "box", "empty/a"}).out, "Created folder empty/a/\n");
  // "empty" without its final slash is still listed as a folder, and the child a/ shows although
  // no file was uploaded into it.
  EXPECT_EQ(nilvo({"s3", "list", "box", "empty"}).out, "             -  a/\n");

  auto tuned = nilvo({"s3", "autotune", "box", "--mb", "1"});
  ASSERT_EQ(tuned.status, 0) << tuned.err;
  // The recommended number depends on the speed measured, so only the text before it is compared.
  EXPECT_NE(tuned.out.find("Recommended: --parallel "), std::string::npos) << tuned.out;

  // "/" would stand for the whole store. The next delete still finds all 24 objects, which shows
  // that the refusal removed none of them.
  auto refused = nilvo({"s3", "delete", "box", "/"});
  EXPECT_EQ(refused.status, 1);
  auto deleted = nilvo({"s3", "delete", "box", "docs/"});
  EXPECT_EQ(deleted.out, "Deleted 24 object(s) under docs/\n") << deleted.err;
  EXPECT_EQ(nilvo({"s3", "delete", "box", "moved/big.bin"}).out, "Deleted moved/big.bin\n");
  EXPECT_EQ(nilvo({"s3", "delete", "box", "empty.bin"}).out, "Deleted empty.bin\n");
  EXPECT_EQ(nilvo({"s3", "list", "box"}).out, "             -  empty/\n");
  if (GetParam() == "local") {
    // Nothing but the folder marker is left on the disk, and no temporary file.
    std::vector<std::string> left;
    // Only regular files are collected, so directories left empty by the deletes do not count.
    for (const auto& e : fs::recursive_directory_iterator(folder_))
      if (e.is_regular_file()) left.push_back(e.path().lexically_relative(folder_).string());
    EXPECT_EQ(left, (std::vector<std::string>{"empty/a/.keep"}));
  }
}

// An upload into a bucket that does not exist yet asks whether to create it: no answer (or no)
// keeps the upload's error, yes creates the bucket and uploads again.
TEST(CliS3MissingBucket, OffersToCreateTheBucket) {
  auto server = nilvo::s3::testing::S3rver::start();
  if (!server) {
    NILVO_SKIP_UNLESS_CI() << server.error();
  }
  nilvo::testkit::ScratchDir dir("nilvo-cli-bucket");
  const EnvList env = {{"NILVO_CONFIG_ROOT", (dir.path() / "config").string()},
                       {"NILVO_KEYCHAIN_DIR", (dir.path() / "keychain").string()},
                       {"NILVO_S3_SECRET", nilvo::s3::testing::kS3rverKey},
                       {"HOME", dir.path().string()}};
  // Adding the integration succeeds although later-bucket does not exist; the missing bucket first
  // matters at the upload.
  auto added = nilvo::testkit::run_command({NILVO_BIN, "s3", "add", "--name", "box", "--provider", "minio", "--bucket",
                                            "later-bucket", "--endpoint", (*server)->endpoint(), "--access-key",
                                            "S3RVER", "--path-style", "--allow-http"},
                                           env);
  ASSERT_TRUE(added && added->status == 0) << (added ? added->err : added.error());
  const fs::path file = dir.path() / "a.txt";
  write_file(file, "hello");
  auto declined = nilvo::testkit::run_command({NILVO_BIN, "s3", "up", "box", file.string()}, env);
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->status, 1);
  EXPECT_NE(declined->err.find("\nBucket does not exist. Create it for 'box'? [y/N]: "), std::string::npos)
      << declined->err;
  EXPECT_NE(declined->err.find("NoSuchBucket"), std::string::npos) << declined->err;
  // The question and the error both go to standard error, so a script that reads standard output
  // gets nothing from a declined upload.
  EXPECT_EQ(declined->out, "");
  // The shell is there to feed an answer to standard input. The argument after the script becomes
  // $0, the program, and the rest become "$@", so paths need no quoting of their own. A pipeline's
  // status is that of its last command, so accepted->status is the program's and not echo's.
  auto accepted = nilvo::testkit::run_command(
      {"sh", "-c", "echo yes | \"$0\" \"$@\"", NILVO_BIN, "s3", "up", "box", file.string()}, env);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 0) << accepted->err;
  EXPECT_NE(accepted->err.find("Created bucket 'later-bucket'. Retrying upload\xE2\x80\xA6\n"), std::string::npos)
      << accepted->err;
  EXPECT_EQ(accepted->out, "Uploaded " + file.string() + " -> a.txt\n");
  auto back = nilvo::testkit::run_command({NILVO_BIN, "s3", "down", "box", "a.txt", (dir.path() / "b.txt").string()}, env);
  ASSERT_TRUE(back && back->status == 0) << (back ? back->err : back.error());
  EXPECT_EQ(read_file(dir.path() / "b.txt"), "hello");
}

// Under an integration's prefix: an upload's key is the prefix, the destination trimmed of blanks
// and of "/" at its ends and the file's name; a one-object download takes its key exactly as
// typed, without the prefix; a folder download lists under the prefix. (A destination's inner
// "//" stays as typed: e2e_cli_s3_test, since a folder cannot hold an empty name.)
TEST(CliS3Prefix, UploadsGoUnderThePrefixAndOneObjectIsFetchedByTheKeyAsTyped) {
  nilvo::testkit::ScratchDir dir("nilvo-cli-prefix");
  const EnvList env = {{"NILVO_CONFIG_ROOT", (dir.path() / "config").string()},
                       {"NILVO_KEYCHAIN_DIR", (dir.path() / "keychain").string()},
                       {"NILVO_S3_SECRET", "unused"},
                       {"HOME", dir.path().string()}};
  // Does the same job as CliStores::nilvo, which a plain TEST without the fixture cannot call.
  const auto nilvo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), NILVO_BIN);
    auto r = nilvo::testkit::run_command(args, env);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nilvo::testkit::CommandOutput{};
  };
  // With a local folder as the store, a key is simply a path below it, so the test can look at the
  // stored file directly.
  const fs::path store = dir.path() / "store";
  ASSERT_EQ(nilvo({"s3", "add", "--name", "box", "--provider", "local-mount", "--bucket", store.string(), "--prefix",
                   "team"})
                .status,
            0);
  ASSERT_EQ(nilvo({"s3", "create-bucket", "box"}).status, 0);
  const fs::path file = dir.path() / "in" / "report.pdf";
  write_file(file, "q1 figures");
  const struct {
    std::string dest, key;
  } uploads[] = {{"", "team/report.pdf"},
                 {" /photos/2024/ ", "team/photos/2024/report.pdf"}};
  // The second row loses its outer blanks and then its outer slashes: " /photos/2024/ " becomes
  // photos/2024, and the key is team/photos/2024/report.pdf. The printed key includes the prefix.
  for (const auto& u : uploads) {
    auto up = nilvo({"s3", "up", "box", file.string(), u.dest});
    ASSERT_EQ(up.status, 0) << u.dest << ": " << up.err;
    EXPECT_EQ(up.out, "Uploaded " + file.string() + " -> " + u.key + "\n");
  }
  EXPECT_EQ(read_file(store / "team" / "report.pdf"), "q1 figures");

  // If the prefix were added here, the command would find team/report.pdf and succeed.
  auto bare = nilvo({"s3", "down", "box", "report.pdf", (dir.path() / "bare.pdf").string()});
  EXPECT_EQ(bare.status, 1) << "report.pdf itself is not in the store: " << bare.out;
  EXPECT_FALSE(fs::exists(dir.path() / "bare.pdf"));
  auto typed = nilvo({"s3", "down", "box", "team/report.pdf", (dir.path() / "typed.pdf").string()});
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(typed.out, "Saved team/report.pdf -> " + (dir.path() / "typed.pdf").string() + "\n");
  EXPECT_EQ(read_file(dir.path() / "typed.pdf"), "q1 figures");

  // photos/ is looked up as team/photos/, while the message repeats it as typed. What follows that
  // folder in the key, 2024/report.pdf, is kept below `back`. The count is 1 because
  // team/report.pdf lies outside the folder.
  auto folder = nilvo({"s3", "down", "box", "photos/", (dir.path() / "back").string()});
  ASSERT_EQ(folder.status, 0) << folder.err;
  EXPECT_EQ(folder.out, "Saved 1 object(s) from photos/ -> " + (dir.path() / "back").string() + "\n");
  EXPECT_EQ(read_file(dir.path() / "back" / "2024" / "report.pdf"), "q1 figures");
}

// These strings are the values SetUp and the test compare GetParam() with. They also end the test
// names, as in Kinds/CliStores.MovesFilesAndFoldersByteExact/gcs, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, CliStores, ::testing::Values("local", "azure", "gcs"),
                         [](const auto& info) { return info.param; });

}  // namespace
