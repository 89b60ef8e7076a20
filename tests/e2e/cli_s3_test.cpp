// `nilvo s3` end to end: the real program against a real S3 server (s3rver on loopback), and
// the objects it stores read back by clients we did not write (awscli, rclone), and theirs by it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "s3/journal.hpp"
#include "s3/tests/support/fake_s3.hpp"
#include "s3/tests/support/multipart_store.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "s3/tests/support/test_files.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/netns.hpp"
#include "tests/testkit/scratch_dir.hpp"
#include "webd/tests/support/daemon_process.hpp"

namespace {

namespace fs = std::filesystem;
using nilvo::testkit::EnvList;
using nilvo::s3::testing::random_data;
using nilvo::s3::testing::read_file;
using nilvo::s3::testing::write_file;


class CliS3 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = nilvo::s3::testing::S3rver::start();
    if (!server) {
      NILVO_SKIP_UNLESS_CI() << server.error();
    }
    server_ = std::move(*server);
    env_ = {{"NILVO_CONFIG_ROOT", (dir_.path() / "config").string()},
            {"NILVO_KEYCHAIN_DIR", (dir_.path() / "keychain").string()},
            {"NILVO_S3_SECRET", nilvo::s3::testing::kS3rverKey},
            {"HOME", dir_.path().string()}};
  }

  nilvo::testkit::CommandOutput nilvo(std::vector<std::string> args) {
    args.insert(args.begin(), NILVO_BIN);
    auto r = nilvo::testkit::run_command(args, env_);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nilvo::testkit::CommandOutput{};
  }

  void add_integration() {
    auto added = nilvo({"s3", "add", "--name", "box", "--provider", "minio", "--bucket", "e2e-bucket", "--endpoint",
                        server_->endpoint(), "--access-key", "S3RVER", "--path-style", "--allow-http"});
    ASSERT_EQ(added.status, 0) << added.err;
    ASSERT_TRUE(added.out.starts_with("Saved integration 'box' (s3-")) << added.out;
    auto made = nilvo({"s3", "create-bucket", "box"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "Created bucket 'e2e-bucket'.\n");
  }

  std::unique_ptr<nilvo::s3::testing::S3rver> server_;
  nilvo::testkit::ScratchDir dir_{"nilvo-cli-s3"};
  EnvList env_;
};

TEST_F(CliS3, ManagesIntegrationsAndMovesFilesAndFolders) {
  auto none = nilvo({"s3", "ls"});
  EXPECT_EQ(none.out, "(no integrations — add one with `nilvo s3 add`)\n");
  auto added = nilvo({"s3", "add", "--name", "box", "--provider", "minio", "--bucket", "e2e-bucket", "--endpoint",
                      server_->endpoint(), "--access-key", "S3RVER", "--path-style", "--allow-http"});
  ASSERT_EQ(added.status, 0) << added.err;
  auto missing = nilvo({"s3", "test", "box"});
  EXPECT_EQ(missing.status, 1);
  // The probe is a listing under the integration's prefix: its error says so.
  EXPECT_TRUE(missing.err.starts_with("nilvo: error: list e2e-bucket")) << missing.err;
  EXPECT_NE(missing.err.find("\nHint: the bucket doesn't exist yet — create it with `nilvo s3 create-bucket box`\n"),
            std::string::npos)
      << missing.err;
  ASSERT_EQ(nilvo({"s3", "create-bucket", "box"}).status, 0);
  auto ok = nilvo({"s3", "test", "box"});
  EXPECT_EQ(ok.out, "OK — 'box' is reachable.\n") << ok.err;

  const auto big = random_data(21 * 1024 * 1024 + 5, 1);
  write_file(dir_.path() / "in" / "big.bin", big);
  auto up = nilvo({"s3", "up", "box", (dir_.path() / "in" / "big.bin").string()});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "Uploaded " + (dir_.path() / "in" / "big.bin").string() + " -> big.bin\n");

  std::map<std::string, std::string> tree;
  for (int i = 0; i < 60; ++i)
    tree[fmt::format("sub{}/f {}.txt", i % 4, i)] = random_data(static_cast<std::size_t>(i * 37 + 1), 100 + i);
  for (const auto& [rel, data] : tree) write_file(dir_.path() / "docs" / rel, data);
  auto folder_up = nilvo({"s3", "up", "box", (dir_.path() / "docs").string(), "--parallel", "8"});
  ASSERT_EQ(folder_up.status, 0) << folder_up.err;
  EXPECT_EQ(folder_up.out, "Uploaded 60 file(s) from " + (dir_.path() / "docs").string() + "/\n");

  // (s3rver leaves out of a delimited listing the prefixes of keys more than one level
  // further down, so folders are listed one level above their files.)
  auto listed = nilvo({"s3", "list", "box"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "       22.0 MB  big.bin\n");
  EXPECT_EQ(nilvo({"s3", "list", "box", "docs/"}).out,
            "             -  sub0/\n             -  sub1/\n             -  sub2/\n             -  sub3/\n");

  auto down = nilvo({"s3", "down", "box", "big.bin", (dir_.path() / "out.bin").string()});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(read_file(dir_.path() / "out.bin"), big);
  auto folder_down = nilvo({"s3", "down", "box", "docs/", (dir_.path() / "back").string()});
  ASSERT_EQ(folder_down.status, 0) << folder_down.err;
  EXPECT_EQ(folder_down.out, "Saved 60 object(s) from docs/ -> " + (dir_.path() / "back").string() + "\n");
  for (const auto& [rel, data] : tree) EXPECT_EQ(read_file(dir_.path() / "back" / rel), data) << rel;

  auto mv = nilvo({"s3", "mv", "box", "big.bin", "moved/big.bin"});
  ASSERT_EQ(mv.status, 0) << mv.err;
  EXPECT_EQ(mv.out, "Moved big.bin -> moved/big.bin\n");
  ASSERT_EQ(nilvo({"s3", "mkdir", "box", "empty/a"}).out, "Created folder empty/a/\n");
  EXPECT_EQ(nilvo({"s3", "list", "box", "empty"}).out, "             -  a/\n");
  EXPECT_EQ(nilvo({"s3", "list", "box", "empty/a"}).out, "(empty)\n");

  for (const char* everything : {"/", "//"}) {
    auto refused = nilvo({"s3", "delete", "box", everything});
    EXPECT_EQ(refused.status, 1) << everything;
    EXPECT_NE(refused.err.find("refusing to delete every object"), std::string::npos) << refused.err;
  }
  auto deleted = nilvo({"s3", "delete", "box", "docs/"});
  EXPECT_EQ(deleted.out, "Deleted 60 object(s) under docs/\n") << deleted.err;
  EXPECT_EQ(nilvo({"s3", "delete", "box", "moved/big.bin"}).out, "Deleted moved/big.bin\n");
  EXPECT_EQ(nilvo({"s3", "list", "box", "empty"}).out, "             -  a/\n");
  EXPECT_EQ(nilvo({"s3", "list", "box"}).out, "(empty)\n");  // big.bin and docs/ are gone

  auto table = nilvo({"s3", "ls"});
  EXPECT_EQ(table.out, fmt::format("{:<20} {:<24} {:<28} BUCKET\n{:<20} {:<24} {:<28} {}\n", "NAME", "PROVIDER",
                                   "ENDPOINT", "box", "MinIO", server_->endpoint(), "e2e-bucket"));
  auto gone = nilvo({"s3", "rm", "box"});
  EXPECT_EQ(gone.out, "Removed 'box'.\n");
  auto unknown = nilvo({"s3", "test", "box"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no integration named 'box' (see `nilvo s3 ls`)"), std::string::npos) << unknown.err;
}

// On an integration with a prefix, one object is named by its whole key in the bucket (`down`,
// `delete`, `mv`) and a folder below the prefix (`list`, `up`'s destination, a KEY ending in "/"):
// each command acts on the key in its own form, and each refusal names the form it wants. The
// root is refused on every integration, a key that names nothing is no success, and a folder
// named without its "/" is told to take one. The integration "box" (no prefix) shows what the
// bucket holds.
TEST_F(CliS3, KeysOnAPrefixedIntegrationTakeTheFormTheirCommandNames) {
  add_integration();
  ASSERT_EQ(nilvo({"s3", "add", "--name", "pre", "--provider", "minio", "--bucket", "e2e-bucket", "--endpoint",
                   server_->endpoint(), "--access-key", "S3RVER", "--path-style", "--allow-http", "--prefix", "p"})
                .status,
            0);
  const fs::path x = dir_.path() / "x";
  write_file(x, "the x");
  for (const char* dest : {"p", "p/p"}) ASSERT_EQ(nilvo({"s3", "up", "box", x.string(), dest}).status, 0) << dest;
  const auto bucket_level = [&](const std::string& folder) { return nilvo({"s3", "list", "box", folder}).out; };
  ASSERT_EQ(bucket_level("p"), "             -  p/\n           5 B  x\n");

  // One object by its whole key: p/x, not p/p/x.
  auto deleted = nilvo({"s3", "delete", "pre", "p/x"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Deleted p/x\n");
  EXPECT_EQ(bucket_level("p"), "             -  p/\n") << "p/x is gone, p/p/x stays";
  auto moved = nilvo({"s3", "mv", "pre", "p/p/x", "p/y"});
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "Moved p/p/x -> p/y\n");
  EXPECT_EQ(bucket_level("p"), "           5 B  y\n");

  // A key that names no object: "no such object", status 1, and the form one object wants.
  const std::string whole_key = " (one object is named by its whole key, with the prefix p/ of this integration: p/y)\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } missing[] = {
      {{"delete", "pre", "p/x"}, "nilvo: error: p/x: no such object\n"},
      {{"delete", "box", "nothing.bin"}, "nilvo: error: nothing.bin: no such object\n"},
      {{"delete", "pre", "y"}, "nilvo: error: y: no such object" + whole_key},
      {{"mv", "pre", "y", "z"}, "nilvo: error: y: no such object" + whole_key},
      {{"down", "pre", "y", (dir_.path() / "y").string()}, "nilvo: error: y: no such object" + whole_key},
  };
  for (const auto& m : missing) {
    std::vector<std::string> args{"s3"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    auto r = nilvo(args);
    EXPECT_EQ(r.status, 1) << m.args[0] << " " << m.args[2];
    EXPECT_EQ(r.out, "") << m.args[0] << " " << m.args[2];
    EXPECT_EQ(r.err, m.err);
  }

  // The root of either integration, however it is typed, is refused.
  for (const char* name : {"pre", "box"}) {
    for (const char* root : {"/", "//", "", " "}) {
      auto refused = nilvo({"s3", "delete", name, root});
      EXPECT_EQ(refused.status, 1) << name << " '" << root << "'";
      EXPECT_EQ(refused.err,
                "nilvo: error: refusing to delete every object of the integration \xE2\x80\x94 name a folder below its "
                "root\n")
          << name << " '" << root << "'";
    }
  }
  EXPECT_EQ(bucket_level("p"), "           5 B  y\n") << "nothing was deleted";

  // A folder upload names what it leaves out; a folder named without its "/" is told to take one.
  write_file(dir_.path() / "docs" / "six" / "a.txt", "six");
  fs::create_directories(dir_.path() / "docs" / "empty");
  fs::create_symlink(dir_.path() / "x", dir_.path() / "docs" / "link");
  auto up = nilvo({"s3", "up", "pre", (dir_.path() / "docs").string()});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "Uploaded 1 file(s) from " + (dir_.path() / "docs").string() + "/\n");
  const std::string docs = (dir_.path() / "docs").string();
  EXPECT_NE(up.err.find("\nnote: not uploaded: " + docs + "/link (a symbolic link)\n"), std::string::npos) << up.err;
  EXPECT_NE(up.err.find("\nnote: not uploaded: " + docs + "/empty/ (an empty folder)\n"), std::string::npos) << up.err;
  EXPECT_EQ(bucket_level("p/docs/six"), "           3 B  a.txt\n");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } folders[] = {
      {{"down", "pre", "docs/six", dir_.path().string()},
       "'docs/six' is a folder \xE2\x80\x94 add a trailing / (docs/six/) to download it with everything in it"},
      {{"down", "pre", "p/docs/six", dir_.path().string()},
       "'p/docs/six' is a folder \xE2\x80\x94 add a trailing / (docs/six/) to download it with everything in it"},
      {{"delete", "pre", "p/docs/six"},
       "'p/docs/six' is a folder \xE2\x80\x94 add a trailing / (docs/six/) to delete it with everything in it"},
      {{"down", "pre", "p/docs/", dir_.path().string()},
       "no objects under 'p/docs' (folders are named below the prefix p/ of this integration: docs/)"},
  };
  for (const auto& f : folders) {
    std::vector<std::string> args{"s3"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    auto r = nilvo(args);
    EXPECT_EQ(r.status, 1) << f.args[2];
    EXPECT_NE(r.err.find("nilvo: error: " + f.err + "\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(bucket_level("p/docs/six"), "           3 B  a.txt\n");
  auto folder_down = nilvo({"s3", "down", "pre", "docs/six/", (dir_.path() / "six").string()});
  ASSERT_EQ(folder_down.status, 0) << folder_down.err;
  EXPECT_EQ(read_file(dir_.path() / "six" / "a.txt"), "six");

  // A sub-folder that cannot be listed is the one named. (As root the program runs without the
  // capabilities that read past a folder's mode.)
  const fs::path locked = dir_.path() / "docs" / "locked";
  write_file(locked / "z.txt", "z");
  fs::permissions(locked, fs::perms::none);
  std::vector<std::string> args;
  if (::geteuid() == 0) args = {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search"};
  for (const char* a : {NILVO_BIN, "s3", "up", "pre"}) args.emplace_back(a);
  args.push_back(docs);
  auto unreadable = nilvo::testkit::run_command(args, env_);
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_EQ(unreadable->status, 1);
  EXPECT_NE(unreadable->err.find("nilvo: error: read " + locked.string() + ": Permission denied\n"), std::string::npos)
      << unreadable->err;
}

// Killed mid-upload, the program resumes the same upload at its next run: its journal names the
// upload, the store lists the parts it holds, and only the others are sent. (A store that lists
// its parts, as providers do: s3rver has no part listing.)
TEST_F(CliS3, KilledMultipartUploadResumes) {
  nilvo::s3::testing::MultipartStore store;
  nilvo::s3::testing::FakeS3 fake(store.handler());
  // (The fake checks no signature: the secret the fixture gives is as good as any.)
  const auto& env = env_;
  const auto run = [&](std::vector<std::string> args) { return nilvo(std::move(args)); };
  ASSERT_EQ(run({"s3", "add", "--name", "box", "--provider", "minio", "--bucket", "bucket", "--endpoint", fake.endpoint(),
                 "--access-key", "AK", "--path-style", "--allow-http"}).status, 0);
  const auto data = random_data(60 * 1024 * 1024 + 11, 3);  // 4 parts of 16 MiB
  const auto source = dir_.path() / "big.bin";
  write_file(source, data);
  auto child = nilvo::testkit::spawn_child({NILVO_BIN, "s3", "up", "box", source.string(), "--parallel", "1"}, env);
  ASSERT_TRUE(child) << child.error();
  // Killed once the store holds two parts of the upload the journal names.
  const auto journal_dir = dir_.path() / "config" / "s3_multipart";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool killed = false;
  while (std::chrono::steady_clock::now() < deadline && !killed) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(journal_dir, ec)) {
      auto journal = nilvo::s3::parse_journal(read_file(e.path()));
      if (journal && store.stored_parts(journal->upload_id) >= 2) {
        (*child)->kill(SIGKILL);
        killed = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(killed);
  (void)(*child)->wait(std::chrono::seconds(10));
  const auto held = store.stored_parts("up-1");
  const auto first_puts = store.parts_of("up-1").size();
  auto resumed = run({"s3", "up", "box", source.string()});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("resuming the upload: "), std::string::npos) << "a resumed upload says so: " << resumed.err;
  EXPECT_NE(resumed.err.find(" already stored (" + std::to_string(held) + " part(s))"), std::string::npos) << resumed.err;
  EXPECT_EQ(store.started, 1) << "the same upload";
  EXPECT_EQ(store.parts_of("up-1").size() - first_puts, 4u - held) << "only the parts the store lacked";
  EXPECT_EQ(store.object("big.bin"), data);
  for (const auto& e : fs::directory_iterator(journal_dir)) EXPECT_NE(e.path().extension(), ".json") << e.path();
}

// A folder download of two listing pages killed once part of it is saved, then run again: every
// file ends byte-exact, whatever the killed run left.
TEST_F(CliS3, KilledFolderDownloadRunAgainEndsByteExact) {
  add_integration();
  const auto folder = dir_.path() / "many";
  std::vector<std::string> data;
  for (int i = 0; i < 1100; ++i) {
    data.push_back(random_data(1000 + static_cast<std::size_t>(i) % 3000, static_cast<unsigned>(i)));
    write_file(folder / fmt::format("f{:04}", i), data.back());
  }
  ASSERT_EQ(nilvo({"s3", "up", "box", folder.string()}).status, 0);
  const auto out = dir_.path() / "out";
  const auto saved = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) n += e.path().extension() != ".nvpart";
    return n;
  };
  auto child = nilvo::testkit::spawn_child({NILVO_BIN, "s3", "down", "box", "many/", out.string()}, env_);
  ASSERT_TRUE(child) << child.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && saved() < 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (*child)->kill(SIGKILL);
  (void)(*child)->wait(std::chrono::seconds(10));
  ASSERT_GE(saved(), 100u);
  auto again = nilvo({"s3", "down", "box", "many/", out.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Saved 1100 object(s) from many/ -> " + out.string() + "\n");
  for (int i = 0; i < 1100; ++i) ASSERT_EQ(read_file(out / fmt::format("f{:04}", i)), data[i]) << i;
  EXPECT_EQ(saved(), 1100u);
}

// On a server without a part listing (s3rver) a killed upload is started over at the next run,
// and the object is whole.
TEST_F(CliS3, KilledUploadOnAServerWithoutAPartListingStartsOver) {
  add_integration();
  const auto data = random_data(40 * 1024 * 1024 + 11, 5);  // 3 parts
  const auto source = dir_.path() / "big.bin";
  write_file(source, data);
  auto child = nilvo::testkit::spawn_child({NILVO_BIN, "s3", "up", "box", source.string(), "--parallel", "1"}, env_);
  ASSERT_TRUE(child) << child.error();
  const auto journal_dir = dir_.path() / "config" / "s3_multipart";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool journalled = false;
  while (std::chrono::steady_clock::now() < deadline && !journalled) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(journal_dir, ec)) journalled = journalled || nilvo::s3::parse_journal(read_file(e.path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(journalled);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a part or two
  (*child)->kill(SIGKILL);
  (void)(*child)->wait(std::chrono::seconds(10));
  auto again = nilvo({"s3", "up", "box", source.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("resuming the upload: "), std::string::npos) << again.err;
  ASSERT_EQ(nilvo({"s3", "down", "box", "big.bin", (dir_.path() / "back.bin").string()}).status, 0);
  EXPECT_EQ(read_file(dir_.path() / "back.bin"), data);
}

// With --checksum the transfers work as before (each part carries its SHA-256, checked in the
// client's tests); an object whose stored bytes changed behind nilvo's back is refused on the
// way down, and nothing is left under the final name.
TEST_F(CliS3, ChecksummedUploadsAndChangedObjectsRefused) {
  auto added = nilvo({"s3", "add", "--name", "box", "--provider", "minio", "--bucket", "e2e-bucket", "--endpoint",
                      server_->endpoint(), "--access-key", "S3RVER", "--path-style", "--allow-http", "--checksum"});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(nilvo({"s3", "create-bucket", "box"}).status, 0);
  const auto big = random_data(12 * 1024 * 1024 + 1, 21);
  const auto small = random_data(200 * 1024 + 3, 22);
  write_file(dir_.path() / "big.bin", big);
  write_file(dir_.path() / "small.bin", small);
  fs::create_directories(dir_.path() / "back");
  fs::create_directories(dir_.path() / "changed");
  for (const char* name : {"big.bin", "small.bin"}) {
    auto up = nilvo({"s3", "up", "box", (dir_.path() / name).string()});
    ASSERT_EQ(up.status, 0) << up.err;
    auto down = nilvo({"s3", "down", "box", name, (dir_.path() / "back" / name).string()});
    ASSERT_EQ(down.status, 0) << down.err;
  }
  EXPECT_EQ(read_file(dir_.path() / "back" / "big.bin"), big);
  EXPECT_EQ(read_file(dir_.path() / "back" / "small.bin"), small);

  ASSERT_EQ(server_->alter_stored_bytes(small), 1u);
  const auto target = dir_.path() / "changed" / "small.bin";
  auto refused = nilvo({"s3", "down", "box", "small.bin", target.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("nilvo: error: download small.bin: the bytes received do not match the object's checksum"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("nothing was saved"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_empty(target.parent_path())) << "no temporary file";
}

// `--interface` spreads parts and ranges over the given source addresses, in turn, and a
// single-file transfer reports each address's bytes; folders move one file at a time.
TEST_F(CliS3, TransfersOverTwoInterfacesReportEachAddress) {
  add_integration();
  const auto data = random_data(20 * 1024 * 1024 + 5, 9);  // parts of 16 MiB: 1, then 2
  const auto source = dir_.path() / "big.bin";
  write_file(source, data);
  const std::vector<std::string> two = {"--interface", "127.0.0.1", "--interface", "127.0.0.2"};
  auto with_two = [&](std::vector<std::string> args) {
    args.insert(args.end(), two.begin(), two.end());
    return nilvo(args);
  };
  const std::string rows = fmt::format("Per-interface:\n  {:<16} {:>10}  (", "127.0.0.1", "16.8 MB");
  const std::string second = fmt::format("\n  {:<16} {:>10}  (", "127.0.0.2", "4.2 MB");
  auto up = with_two({"s3", "up", "box", source.string()});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "Uploaded " + source.string() + " -> big.bin\n");
  EXPECT_NE(up.err.find(rows), std::string::npos) << up.err;
  EXPECT_NE(up.err.find(second), std::string::npos) << up.err;
  auto down = with_two({"s3", "down", "box", "big.bin", (dir_.path() / "back.bin").string()});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(read_file(dir_.path() / "back.bin"), data);
  EXPECT_NE(down.err.find(rows), std::string::npos) << down.err;
  EXPECT_NE(down.err.find(second), std::string::npos) << down.err;
  auto plain = nilvo({"s3", "down", "box", "big.bin", (dir_.path() / "plain.bin").string()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find("Per-interface"), std::string::npos) << plain.err;

  write_file(dir_.path() / "pics" / "a.jpg", "first");
  write_file(dir_.path() / "pics" / "deep" / "b.jpg", data.substr(0, 17 * 1024 * 1024));
  auto folder_up = with_two({"s3", "up", "box", (dir_.path() / "pics").string()});
  ASSERT_EQ(folder_up.status, 0) << folder_up.err;
  EXPECT_EQ(folder_up.out, "Uploaded 2 file(s) from " + (dir_.path() / "pics").string() + "/\n");
  EXPECT_EQ(folder_up.err.find("Per-interface"), std::string::npos) << folder_up.err;
  auto folder_down = with_two({"s3", "down", "box", "pics/", (dir_.path() / "pics-back").string()});
  ASSERT_EQ(folder_down.status, 0) << folder_down.err;
  EXPECT_EQ(read_file(dir_.path() / "pics-back" / "a.jpg"), "first");
  EXPECT_EQ(read_file(dir_.path() / "pics-back" / "deep" / "b.jpg"), data.substr(0, 17 * 1024 * 1024));

  auto refused = nilvo({"s3", "down", "box", "big.bin", (dir_.path() / "never.bin").string(), "--interface", "192.0.2.1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("build client bound to 192.0.2.1: Cannot assign requested address"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "never.bin"));
}

// The measuring commands: autotune probes four levels and recommends one; the speed test moves
// its object both ways (one put, and a multipart upload above 8 MiB) and leaves nothing behind.
TEST_F(CliS3, AutotuneAndSpeedtestMeasureAndCleanUp) {
  add_integration();
  auto tuned = nilvo({"s3", "autotune", "box", "--mb", "1"});
  ASSERT_EQ(tuned.status, 0) << tuned.err;
  EXPECT_NE(tuned.err.find("Autotuning 'box' (1 MiB probe, ~5 MiB traffic: 1 up + 4 down)"), std::string::npos) << tuned.err;
  EXPECT_TRUE(tuned.out.starts_with("Parallelism  Throughput\n  1          ")) << tuned.out;
  for (const char* level : {"\n  2    ", "\n  4    ", "\n  8    ", "Mbps)\nRecommended: --parallel "}) {
    EXPECT_NE(tuned.out.find(level), std::string::npos) << level << tuned.out;
  }
  for (const char* mb : {"0", "9"}) {
    auto measured = nilvo({"s3", "speedtest", "box", "--mb", mb, "--parallel", "0"});
    ASSERT_EQ(measured.status, 0) << measured.err;
    EXPECT_NE(measured.out.find("Upload:   "), std::string::npos) << measured.out;
    EXPECT_NE(measured.out.find("\nDownload: "), std::string::npos) << measured.out;
  }
  EXPECT_EQ(nilvo({"s3", "list", "box"}).out, "(empty)\n") << "no scratch object stays";
}

// The program against a bucket that takes writes and refuses reads, saved as the integration
// "box" under the prefix "probe".
class CliS3WriteOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    auto added = nilvo({"s3", "add", "--name", "box", "--provider", "minio", "--bucket", "bucket", "--endpoint",
                        bucket_.endpoint(), "--access-key", "AK", "--path-style", "--allow-http", "--prefix", "probe"});
    ASSERT_EQ(added.status, 0) << added.err;
  }
  nilvo::testkit::CommandOutput nilvo(std::vector<std::string> args) {
    args.insert(args.begin(), NILVO_BIN);
    auto r = nilvo::testkit::run_command(args, env_);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nilvo::testkit::CommandOutput{};
  }

  nilvo::testkit::ScratchDir dir_{"nilvo-cli-s3-probe"};
  nilvo::s3::testing::FakeS3 bucket_{nilvo::s3::testing::FakeS3::unreadable_bucket()};
  const EnvList env_{{"NILVO_CONFIG_ROOT", (dir_.path() / "config").string()},
                     {"NILVO_KEYCHAIN_DIR", (dir_.path() / "keychain").string()},
                     {"NILVO_S3_SECRET", "secret"},
                     {"HOME", dir_.path().string()}};
};

// A speed test whose read-back is refused fails with the store's text and still removes its
// scratch object, for a single put and for a multipart upload alike.
TEST_F(CliS3WriteOnly, AFailedSpeedtestReadBackRemovesTheScratchObject) {
  for (const char* mb : {"0", "9"}) {
    const std::size_t before = bucket_.requests().size();
    auto measured = nilvo({"s3", "speedtest", "box", "--mb", mb});
    EXPECT_EQ(measured.status, 1) << mb;
    EXPECT_EQ(measured.out, "") << mb;
    EXPECT_NE(measured.err.find("AccessDenied"), std::string::npos) << mb << measured.err;
    const auto [written, removed] = bucket_.written_and_removed(before);
    EXPECT_TRUE(written.starts_with("/bucket/probe/.nilvo-speedtest-") && written.ends_with(".tmp")) << written;
    EXPECT_EQ(removed, written) << mb << ": the scratch object stays in the bucket";
  }
}

// A one-file upload's destination keeps what is inside it as typed: "a//b" under the prefix gives
// the key probe/a//b/ and the file's name, in the request and in the result line.
TEST_F(CliS3WriteOnly, AnUploadKeepsTheDestinationAsTyped) {
  const fs::path file = dir_.path() / "report.pdf";
  write_file(file, "q1");
  auto up = nilvo({"s3", "up", "box", file.string(), " /a//b/ "});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "Uploaded " + file.string() + " -> probe/a//b/report.pdf\n");
  EXPECT_EQ(bucket_.written_and_removed().written, "/bucket/probe/a//b/report.pdf");
}

// `send --mirror-s3`: the sender copies its two files into the bucket and advertises presigned
// URLs; the receiver pulls every chunk of both from s3rver (its web-seed lines say so) and gets
// the folder, which is not mirrored, from the sender itself. All through `nilvod --embed-signal`.
TEST_F(CliS3, MirroredSendIsPulledFromTheBucket) {
  add_integration();
  nilvo::webd::testing::TempDir hub_dir;
  nilvo::webd::testing::DaemonProcess hub(
      {"--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr", "127.0.0.1:0"},
      {{"NILVO_CONFIG_ROOT", (hub_dir.path / "cfg").string()},
       {"NILVO_KEYCHAIN_DIR", (hub_dir.path / "keys").string()},
       {"HOME", hub_dir.path.string()},
       {"NILVO_BROWSER_CMD", "none"},
       {"NILVO_WEBD_TOKEN", std::nullopt},
       {"ASAN_OPTIONS", "detect_leaks=0"}});
  constexpr std::string_view prefix = "embedded signaling on ";
  auto line = hub.wait_line(std::string(prefix));
  ASSERT_TRUE(line) << ::testing::PrintToString(hub.lines());
  const std::string hub_url = line->substr(prefix.size(), line->find(' ', prefix.size()) - prefix.size());

  // An integration of the same bucket that keeps its copies under a two-level prefix.
  auto deep = nilvo({"s3", "add", "--name", "deep", "--provider", "minio", "--bucket", "e2e-bucket", "--endpoint",
                     server_->endpoint(), "--access-key", "S3RVER", "--path-style", "--allow-http", "--prefix",
                     "one/two"});
  ASSERT_EQ(deep.status, 0) << deep.err;
  const auto in = dir_.path() / "send";
  const auto a = random_data(9 * 1024 * 1024 + 17, 11);  // three chunks
  const auto b = random_data(5 * 1024 * 1024 + 3, 12);  // two chunks (one-chunk files take no web seed)
  write_file(in / "a.bin", a);
  write_file(in / "b b.bin", b);
  write_file(in / "docs" / "note.txt", "not mirrored\n");
  const auto out = dir_.path() / "got";
  fs::create_directories(out);

  const std::string code = "7-mirror-s3-end-to-end-room-code-" + std::to_string(::getpid());
  const std::vector<std::string> common{"--code", code, "--signal", hub_url, "--wait", "40", "--transport", "https"};
  std::vector<std::string> recv{NILVO_BIN, "--yes", "recv", "--out", out.string()};
  recv.insert(recv.end(), common.begin(), common.end());
  std::vector<std::string> send{NILVO_BIN, "--yes", "send", (in / "a.bin").string(), (in / "docs").string(),
                                (in / "b b.bin").string(), "--mirror-s3", "deep"};
  send.insert(send.end(), common.begin(), common.end());
  EnvList receiver_env = {{"NILVO_CONFIG_ROOT", (dir_.path() / "recv-config").string()},
                          {"NILVO_KEYCHAIN_DIR", (dir_.path() / "recv-keys").string()},
                          {"HOME", (dir_.path() / "recv-home").string()},
                          {"NILVO_WEBSEED_ALLOW_LOCAL", "1"},  // the bucket is on 127.0.0.1
                          {"ASAN_OPTIONS", "detect_leaks=0"}};
  EnvList sender_env = env_;
  sender_env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  auto r = nilvo::testkit::spawn_child(recv, receiver_env);
  ASSERT_TRUE(r) << r.error();
  auto s = nilvo::testkit::spawn_child(send, sender_env);
  ASSERT_TRUE(s) << s.error();
  const int ss = (*s)->wait(std::chrono::seconds(120)).value_or(-1);
  const int rs = (*r)->wait(std::chrono::seconds(60)).value_or(-1);
  if (ss < 0) (*s)->kill(SIGKILL);
  if (rs < 0) (*r)->kill(SIGKILL);
  const std::string transcript = "sender:\n" + (*s)->err() + "\nreceiver:\n" + (*r)->err();
  ASSERT_EQ(ss, 0) << transcript;
  ASSERT_EQ(rs, 0) << transcript;
  const std::string sent = (*s)->err();
  EXPECT_NE(sent.find("note: --mirror-s3 skips '" + (in / "docs").string() + "' (folders aren't mirrored yet)\n"),
            std::string::npos) << sent;
  EXPECT_NE(sent.find("mirroring 2 file(s) to S3 'deep'…\nadvertising 2 web-seed mirror(s)\n"), std::string::npos)
      << sent;
  EXPECT_EQ(sent.find("X-Amz-Signature"), std::string::npos) << sent;
  const std::string got = (*r)->err();
  EXPECT_NE(got.find("[receiver] web-seed: pulled 3/3 chunk(s) of a.bin"), std::string::npos) << transcript;
  EXPECT_NE(got.find("[receiver] web-seed: pulled 2/2 chunk(s) of b b.bin"), std::string::npos) << transcript;
  EXPECT_EQ(got.find("X-Amz-Signature"), std::string::npos) << got;
  EXPECT_EQ(read_file(out / "a.bin"), a);
  EXPECT_EQ(read_file(out / "b b.bin"), b);
  EXPECT_EQ(read_file(out / "docs" / "note.txt"), "not mirrored\n");
  // The copies are in the bucket under the prefix, a "/" and their names.
  auto listed = nilvo({"s3", "list", "box", "one/two/"});
  EXPECT_NE(listed.out.find("  a.bin\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  b b.bin\n"), std::string::npos) << listed.out;
}

// The mirror's refusals, each before anything connects: the sender ends with status 1.
TEST_F(CliS3, MirrorRefusals) {
  add_integration();
  write_file(dir_.path() / "docs" / "x.txt", "x");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{(dir_.path() / "docs").string(), "--mirror-s3", "box"},
       "note: --mirror-s3 skips '" + (dir_.path() / "docs").string() + "' (folders aren't mirrored yet)\n"},
      {{(dir_.path() / "docs").string(), "--mirror-s3", "box"}, "--mirror-s3: no regular files to mirror"},
      {{(dir_.path() / "docs" / "x.txt").string(), "--mirror-s3", "nobox"},
       "no integration named 'nobox' (see `nilvo s3 ls`)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--code", "7-mirror-refusal-test-code-xyz", "--signal", "ws://127.0.0.1:9/ws"});
    auto r = nilvo(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("offering"), std::string::npos) << r.err;
  }
}

// What nilvo stored, /usr/bin/aws and rclone read byte-exact; what they stored, nilvo reads.
TEST_F(CliS3, InteroperatesWithAwsCliAndRclone) {
  if (!fs::exists("/usr/bin/aws") || !fs::exists("/usr/bin/rclone")) {
    NILVO_SKIP_UNLESS_CI() << "awscli or rclone is missing";
  }
  add_integration();
  const EnvList aws_env = {{"AWS_ACCESS_KEY_ID", "S3RVER"}, {"AWS_SECRET_ACCESS_KEY", "S3RVER"},
                           {"AWS_DEFAULT_REGION", "us-east-1"}, {"HOME", dir_.path().string()},
                           {"AWS_CONFIG_FILE", (dir_.path() / "aws-config").string()},
                           {"AWS_SHARED_CREDENTIALS_FILE", (dir_.path() / "aws-credentials").string()}};
  write_file(dir_.path() / "aws-config", "[default]\ns3 =\n    addressing_style = path\n");
  const std::string rclone_remote = fmt::format(
      ":s3,provider=Other,access_key_id=S3RVER,secret_access_key=S3RVER,endpoint='{}',force_path_style=true:e2e-bucket",
      server_->endpoint());
  auto aws = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/aws", "--endpoint-url", server_->endpoint()});
    auto r = nilvo::testkit::run_command(args, aws_env);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nilvo::testkit::CommandOutput{};
  };
  auto rclone = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/rclone", "--config", (dir_.path() / "rclone.conf").string()});
    // The machine's AWS_CA_BUNDLE is not for this loopback server (and rclone's SDK refuses it).
    auto env = aws_env;
    env.emplace_back("AWS_CA_BUNDLE", "");
    auto r = nilvo::testkit::run_command(args, env);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nilvo::testkit::CommandOutput{};
  };

  const auto ours = random_data(18 * 1024 * 1024 + 3, 5);  // multipart
  write_file(dir_.path() / "ours.bin", ours);
  ASSERT_EQ(nilvo({"s3", "up", "box", (dir_.path() / "ours.bin").string(), "from-nilvo"}).status, 0);
  auto head = aws({"s3api", "head-object", "--bucket", "e2e-bucket", "--key", "from-nilvo/ours.bin"});
  ASSERT_EQ(head.status, 0) << head.err;
  EXPECT_NE(head.out.find(R"("ContentType": "application/octet-stream")"), std::string::npos) << head.out;
  auto listing = aws({"s3", "ls", "s3://e2e-bucket/from-nilvo/"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_NE(listing.out.find(std::to_string(ours.size()) + " ours.bin"), std::string::npos) << listing.out;
  auto aws_get = aws({"s3", "cp", "s3://e2e-bucket/from-nilvo/ours.bin", (dir_.path() / "aws-got.bin").string()});
  ASSERT_EQ(aws_get.status, 0) << aws_get.err;
  EXPECT_EQ(read_file(dir_.path() / "aws-got.bin"), ours);
  auto rclone_get = rclone({"copyto", rclone_remote + "/from-nilvo/ours.bin", (dir_.path() / "rclone-got.bin").string()});
  ASSERT_EQ(rclone_get.status, 0) << rclone_get.err;
  EXPECT_EQ(read_file(dir_.path() / "rclone-got.bin"), ours);

  const auto theirs = random_data(20 * 1024 * 1024 + 9, 6);  // aws and rclone upload it in parts
  write_file(dir_.path() / "theirs.bin", theirs);
  ASSERT_EQ(aws({"s3", "cp", (dir_.path() / "theirs.bin").string(), "s3://e2e-bucket/aws/theirs.bin"}).status, 0);
  auto rclone_put = rclone({"--s3-upload-cutoff", "5M", "--s3-chunk-size", "5M", "copyto",
                            (dir_.path() / "theirs.bin").string(), rclone_remote + "/rclone/theirs.bin"});
  ASSERT_EQ(rclone_put.status, 0) << rclone_put.err;
  for (const char* key : {"aws/theirs.bin", "rclone/theirs.bin"}) {
    const auto target = dir_.path() / "got" / key;
    fs::create_directories(target.parent_path());
    auto got = nilvo({"s3", "down", "box", key, target.string()});
    ASSERT_EQ(got.status, 0) << key << ": " << got.err;
    EXPECT_EQ(read_file(target), theirs) << key;
  }
}

}  // namespace
