// A scripted sender offering names that point outside the destination: the receiver session
// refuses them and writes nothing, neither inside nor outside the destination.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/recv/receiver_session.hpp"
#include "agent/recv/tests/support/scripted_receiver.hpp"
#include "agent/recv/tests/support/two_peers.hpp"
#include "agent/sink/manifest_rules.hpp"
#include "agent/sink/sink.hpp"
#include "core/classify.hpp"
#include "runtime/clock.hpp"
#include "transport/frame.hpp"

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

FileManifest manifest(std::string name, std::string rel_path) {
  FileManifest m;
  m.name = std::move(name);
  m.rel_path = std::move(rel_path);
  m.size = 10;
  m.chunk_size = 65536;
  m.chunk_count = 1;
  m.root_hash = core::blake3_hash(body_bytes("0123456789"));
  return m;
}

struct Refusal {
  std::expected<void, std::string> result;
  std::optional<transport::ControlFrame> reply;  // the first frame that is not a Select
};

// Offers the catalog text `body` (of `files` files) on a fresh control stream and asks the
// receiver for every file. When `hello` is given, it answers the receiver's Select with it.
// Returns the session's result and the first non-Select frame the receiver wrote back.
Refusal offer_text(const fs::path& dest, const std::string& body, std::size_t files, std::optional<Hello> hello) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  auto pair = test::make_pair(rt, test::LinkKind::Quic);
  EXPECT_TRUE(pair) << pair.error();
  if (!pair) return {};
  auto run = [&]() -> asio::awaitable<Refusal> {
    test::ScriptedReceiver receiver(co_await asio::this_coro::executor, *pair, dest);
    Refusal out;
    auto control = co_await pair->dialer->open_bi();
    if (!control) co_return out;
    auto w = co_await transport::write_ctrl_frame(*control->writer, 6, body_bytes(body));
    EXPECT_TRUE(w);
    std::vector<std::uint64_t> all;
    for (std::uint64_t i = 0; i < files; ++i) all.push_back(i);
    auto asked = co_await receiver.requests().send(std::move(all));
    (void)asked;
    for (;;) {
      auto frame = co_await transport::read_ctrl_frame(*control->reader);
      if (!frame) break;
      if (frame->kind == 7 && hello) {
        const std::string hb = write_hello(*hello);
        auto hw = co_await transport::write_ctrl_frame(*control->writer, 1, body_bytes(hb));
        EXPECT_TRUE(hw);
        hello.reset();
        continue;
      }
      if (frame->kind == 7) continue;
      out.reply = std::move(*frame);
      break;
    }
    out.result = co_await receiver.finish();
    co_return out;
  };
  auto out = rt.block_on(run());
  pair->reset();
  return out;
}

Refusal offer(const fs::path& dest, const Catalog& catalog, std::optional<Hello> hello) {
  return offer_text(dest, write_catalog(catalog), catalog.files.size(), std::move(hello));
}

// The session ended with `error` after answering with ProtoError {code, message}.
void expect_refusal(const Refusal& out, const std::string& error, const std::string& code,
                    const std::string& message) {
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error(), error);
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(out.reply->kind, 5);
  auto pe = proto_error_from_json(body_text(out.reply->body));
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->code, code);
  EXPECT_EQ(pe->message, message);
}

// Every path below `root`, directories included.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Catalogs that would reach outside the destination, or make more folders than one file and one
// empty folder each for a whole catalog (files 2,000 folders deep, empty folders as deep, the
// two kinds together one folder past the bound), are refused with the reason, before anything is
// made.
TEST(HostileNames, CatalogEscapingOrFloodingTheDestinationIsRefused) {
  struct Case {
    const char* name;
    std::vector<FileManifest> files;
    std::vector<std::string> empty_dirs;
    const char* error;
    const char* message = "catalog rejected";
  };
  const char* const kFolders = "bad catalog (its file paths and empty folders make more than 8192 folders)";
  const char* const kFoldersMessage = "catalog rejected: its file paths and empty folders make more than 8192 folders";
  std::string chain;
  for (int i = 0; i < 2000; ++i) chain += "a/";
  Case deep_files{"files 2,000 folders deep", {}, {}, kFolders, kFoldersMessage};
  for (int k = 0; k < 5; ++k) {
    const std::string f = "f" + std::to_string(k);
    deep_files.files.push_back(manifest(f, "d" + std::to_string(k) + "/" + chain + f));
  }
  Case deep_dirs{"empty folders 2,000 deep", {manifest("ok", "")}, {}, kFolders, kFoldersMessage};
  for (int k = 0; k < 5; ++k) deep_dirs.empty_dirs.push_back("e" + std::to_string(k) + "/" + chain.substr(0, chain.size() - 1));
  Case both{"both kinds, one folder past the bound", {}, {}, kFolders, kFoldersMessage};
  for (int k = 0; k < 4096; ++k) both.empty_dirs.push_back("e" + std::to_string(k));
  for (int k = 0; k < 2048; ++k) both.files.push_back(manifest("x", "f" + std::to_string(k) + "/g/x"));
  both.files.push_back(manifest("x", "z/x"));
  const std::vector<Case> cases = {
      deep_files, deep_dirs, both,
      {"parent relPath", {manifest("x", "../x")}, {}, "bad catalog"},
      {"absolute relPath", {manifest("passwd", "/etc/passwd")}, {}, "bad catalog"},
      {"climbing relPath", {manifest("b", "a/../../b")}, {}, "bad catalog"},
      {"parent name", {manifest("..", "")}, {}, "bad catalog"},
      {"name with a slash", {manifest("../x", "")}, {}, "bad catalog"},
      {"absolute name", {manifest("/etc/passwd", "")}, {}, "bad catalog"},
      {"good file, then a bad one", {manifest("ok", "d/ok"), manifest("y", "d/../../y")}, {}, "bad catalog"},
      {"absolute empty folder", {manifest("ok", "")}, {"/tmp/nilvo-escape"}, "bad catalog (empty dirs)"},
      {"climbing empty folder", {manifest("ok", "")}, {"a/../../b"}, "bad catalog (empty dirs)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The destination sits two levels down so that "../x" and "a/../../b" would land inside
    // the scratch folder, where the listing below sees them.
    auto scratch = test::fresh_dir("hostile");
    auto dest = scratch / "inner" / "dest";
    fs::create_directories(dest);
    Catalog catalog;
    catalog.transfer_id = std::string(32, 'a');
    catalog.files = c.files;
    catalog.empty_dirs = c.empty_dirs;
    const auto out = offer(dest, catalog, std::nullopt);
    expect_refusal(out, c.error, "bad_catalog", c.message);
    if (!out.result) {
      EXPECT_FALSE(core::is_transient(core::classify_failure(out.result.error())));
    }
    EXPECT_EQ(listing(scratch), (std::vector<std::string>{"inner", "inner/dest"}));
    EXPECT_FALSE(fs::exists("/tmp/nilvo-escape"));
  }
}

TEST(HostileNames, HelloSwappingInAnEscapingPathIsRefused) {
  auto scratch = test::fresh_dir("hostile-hello");
  auto dest = scratch / "inner" / "dest";
  fs::create_directories(dest);
  Catalog catalog;
  catalog.transfer_id = std::string(32, 'a');
  catalog.files = {manifest("x", "d/x")};
  Hello hello;
  hello.transfer_id = catalog.transfer_id;
  hello.manifest = manifest("x", "../../x");
  hello.streams = 1;
  expect_refusal(offer(dest, catalog, hello), "host shipped a file that differs from the one we requested",
                 "bad_manifest", "hello does not match catalog");
  EXPECT_EQ(listing(scratch), (std::vector<std::string>{"inner", "inner/dest"}));
}

// A destination this side cannot use (a link where a folder of the offer goes) is this side's
// fault: the sender hears "io_error" / "cannot open destination", not a fault of its manifest and
// not this side's path; only the local error names it. The offer's empty folders are not made.
TEST(HostileNames, AnUnusableDestinationIsTheReceiversAndLeavesNoFolder) {
  auto scratch = test::fresh_dir("unusable-dest");
  auto dest = scratch / "dest";
  fs::create_directories(dest);
  fs::create_directories(scratch / "outside");
  fs::create_symlink(scratch / "outside", dest / "d");
  Catalog catalog;
  catalog.transfer_id = std::string(32, 'a');
  catalog.files = {manifest("x", "d/x")};
  catalog.empty_dirs = {"e", "f/g"};
  Hello hello;
  hello.transfer_id = catalog.transfer_id;
  hello.manifest = manifest("x", "d/x");
  hello.streams = 1;
  const auto out = offer(dest, catalog, hello);
  expect_refusal(out, "bad_manifest: refusing to follow a symlink in the destination: " + (dest / "d").string(),
                 "io_error", "cannot open destination");
  EXPECT_EQ(listing(dest), std::vector<std::string>{"d"});
  EXPECT_TRUE(fs::is_empty(scratch / "outside"));
}

// Something planted at a name beside the file's destination that is not a regular file (a
// FIFO, which an open waits on; a link to one; a folder) is refused as the file starts, with
// what it is and where, and the sender is told: nothing waits on it and nothing is written.
TEST(HostileNames, PlantedCompanionsAreRefusedAtOnce) {
  struct Case {
    const char* planted;  // the name beside the destination that is planted
    const char* kind;     // "fifo", "link to a fifo" or "folder"
    const char* error;    // the session's error, before the planted path
    const char* message;  // the ProtoError's message (code "io_error")
  };
  const std::vector<Case> cases = {
      {"f.bin.nilvo-resume", "fifo", "resume load: refusing what is not a regular file in the destination: ",
       "cannot open resume journal"},
      {"f.bin.nilvo-resume.tmp", "fifo", "resume load: refusing what is not a regular file in the destination: ",
       "cannot open resume journal"},
      {"f.bin.nilvo-resume", "link to a fifo", "resume load: refusing to follow a symlink in the destination: ",
       "cannot open resume journal"},
      {"f.bin.nilvo-resume", "folder", "resume load: refusing what is not a regular file in the destination: ",
       "cannot open resume journal"},
      {"f.bin.nilvo-resume.tmp", "folder", "resume load: refusing what is not a regular file in the destination: ",
       "cannot open resume journal"},
      {"f.bin.nilvo", "fifo", "create partial: refusing what is not a regular file in the destination: ",
       "cannot open destination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.planted) + ": " + c.kind);
    auto scratch = test::fresh_dir("planted");
    auto dest = scratch / "dest";
    fs::create_directories(dest);
    const fs::path planted = dest / c.planted;
    const fs::path fifo = std::string(c.kind) == "link to a fifo" ? scratch / "elsewhere" : planted;
    if (std::string(c.kind) == "folder") {
      fs::create_directory(planted);
    } else {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      if (fifo != planted) fs::create_symlink(fifo, planted);
    }
    // Should an open wait on the FIFO, it is let go after a while, so that a wrong answer is
    // seen rather than a test that never ends.
    std::atomic<bool> stop{false};
    std::thread release([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
      while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      while (!stop && std::string(c.kind) != "folder") {
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (fd >= 0) ::close(fd);
      }
    });
    Catalog catalog;
    catalog.transfer_id = std::string(32, 'a');
    catalog.files = {manifest("f.bin", "")};
    Hello hello;
    hello.transfer_id = catalog.transfer_id;
    hello.manifest = catalog.files[0];
    hello.streams = 1;
    const auto started = std::chrono::steady_clock::now();
    const auto out = offer(dest, catalog, hello);
    const auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    release.join();
    expect_refusal(out, c.error + planted.string(), "io_error", c.message);
    EXPECT_LT(took, std::chrono::seconds(5));
    // The planted thing is left as it was, and nothing else is there.
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    const bool as_planted = std::string(c.kind) == "folder"           ? S_ISDIR(st.st_mode)
                            : std::string(c.kind) == "link to a fifo" ? S_ISLNK(st.st_mode)
                                                                       : S_ISFIFO(st.st_mode);
    EXPECT_TRUE(as_planted);
    EXPECT_EQ(listing(dest), (std::vector<std::string>{c.planted}));
  }
}

// A catalog the receiver cannot read (nested 10,000 deep; not JSON at all) ends the session with
// the parser's text, and the sender is told it in a ProtoError instead of seeing a closed stream
// it would take for a delivery.
TEST(HostileNames, UnreadableCatalogIsToldToTheSender) {
  std::string deep = R"({"transferId":")" + std::string(32, 'a') + R"(","files":[)";
  deep += std::string(10000, '[') + std::string(10000, ']') + "]}";
  for (const std::string& body : {deep, std::string("not a catalog")}) {
    SCOPED_TRACE(body.substr(0, 40));
    auto scratch = test::fresh_dir("unreadable");
    auto out = offer_text(scratch, body, 1, std::nullopt);
    ASSERT_FALSE(out.result);
    const std::string why = out.result.error();
    EXPECT_FALSE(why.empty());
    ASSERT_TRUE(out.reply) << why;
    EXPECT_EQ(out.reply->kind, 5);
    auto pe = proto_error_from_json(body_text(out.reply->body));
    ASSERT_TRUE(pe);
    EXPECT_EQ(pe->code, "bad_catalog");
    EXPECT_EQ(pe->message, why);
    EXPECT_TRUE(listing(scratch).empty());
  }
}

}  // namespace
}  // namespace nilvo::agent
