// POST /api/host/upload over a real socket: the staged file and its reply, the name rule, the
// order of the checks, and the failures that must leave nothing behind (a body that breaks off,
// a full disk, a length that would eat the last GiB).
#include "webd/transfers/drop_upload.hpp"

#include "core/atomic_file.hpp"
#include "webd/tests/support/daemon_process.hpp"
#include "webd/tests/support/live_daemon.hpp"
#include "webd/transfers/picked_guard.hpp"
#include "webd/transfers/staging.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/resource.h>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
namespace http = net::http;
using testing::LiveDaemon;

// The daemon's user temporary folder in a folder of the test's own.
struct Staging {
  testing::TempDir t;
  std::string old;
  Staging() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) old = v;
    fs::create_directories(t.path / "run");
    ::setenv("XDG_RUNTIME_DIR", (t.path / "run").c_str(), 1);
  }
  ~Staging() {
    if (old.empty()) ::unsetenv("XDG_RUNTIME_DIR");
    else ::setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
  }
  fs::path drop() const { return testing::user_temp_in(t.path / "run") / "nilvo-webd-drop"; }
  // The uploads' folders in the daemons' staging folders.
  std::size_t folders() const {
    std::error_code ec;
    if (!fs::exists(drop(), ec)) return 0;
    std::size_t n = 0;
    for (const auto& daemon : fs::directory_iterator(drop())) {
      n += static_cast<std::size_t>(std::distance(fs::directory_iterator(daemon.path()), fs::directory_iterator()));
    }
    return n;
  }
};

testing::Reply upload(const LiveDaemon& d, const std::string& query, const std::string& body, bool csrf = true) {
  testing::Headers h{{"x-nilvo-token", d.token()}, {"content-type", "application/octet-stream"}};
  if (csrf) h.emplace_back("x-nilvo-csrf", d.csrf());
  return d.request(http::verb::post, "/api/host/upload" + query, h, body);
}

// Sends the head (with `length`) and `sent` bytes of the body, then waits for an answer or
// closes; the answer's status line, or "" when `close_early`.
std::string raw_upload(const LiveDaemon& d, std::uint64_t length, const std::string& sent, bool close_early) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
  const std::string head = "POST /api/host/upload?name=x.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port()) +
                           "\r\nx-nilvo-token: " + d.token() + "\r\nx-nilvo-csrf: " + d.csrf() +
                           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(head + sent));
  if (close_early) return "";
  std::string got(256, '\0');
  boost::system::error_code ec;
  const auto n = s.read_some(boost::asio::buffer(got), ec);
  got.resize(n);
  return got.substr(0, got.find("\r\n"));
}

void wait_empty(const Staging& st) {
  for (int i = 0; i < 200 && st.folders() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(DropUpload, StagesRecordsAndAnswers) {
  Staging st;
  LiveDaemon d;
  auto r = upload(d, "?name=%20%20my%20file.txt%20&other=1", "hello");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto item = nlohmann::json::parse(r.body).at("items").at(0);
  EXPECT_EQ(r.body, nlohmann::ordered_json({{"items", {{{"isDir", false}, {"name", "my file.txt"}, {"path", item.at("path")}, {"size", 5}}}}}).dump());
  const fs::path path = item.at("path").get<std::string>();
  EXPECT_EQ(path.filename(), "my file.txt");
  EXPECT_EQ(path.parent_path().parent_path(), fs::path(*d.state().staging->folder())) << "this daemon's folder";
  EXPECT_EQ(path.parent_path().parent_path().parent_path(), fs::path(*upload_drop_dir()));
  EXPECT_EQ(path.parent_path().filename().string().size(), 16u);
  EXPECT_EQ(*core::read_file_text(path), "hello");
  EXPECT_FALSE(require_picked_paths(*d.state().picked_paths, {path.string()})) << "the staged file passes the guard";

  // The same name twice lands in two folders; an empty body stages an empty file.
  auto again = upload(d, "?name=my%20file.txt", "");
  ASSERT_EQ(again.status, 200);
  const std::string other = nlohmann::json::parse(again.body).at("items").at(0).at("path");
  EXPECT_NE(other, path.string());
  EXPECT_EQ(fs::file_size(other), 0u);
  EXPECT_EQ(nlohmann::json::parse(again.body).at("items").at(0).at("size"), 0);
  EXPECT_EQ(st.folders(), 2u);
}

// Write system calls of this process so far (the daemon under test runs in it).
std::uint64_t write_calls() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("syscw:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// However small the pieces the body comes in, it reaches the disk in blocks of megabytes.
TEST(DropUpload, ABodyInSmallPiecesIsWrittenInLargeBlocks) {
  Staging st;
  LiveDaemon d;
  constexpr std::size_t kSize = 12 * 1024 * 1024 + 5;
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>(i % 251);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
  const std::string head = "POST /api/host/upload?name=pieces.bin HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(d.port()) + "\r\nx-nilvo-token: " + d.token() + "\r\nx-nilvo-csrf: " +
                           d.csrf() + "\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
  const auto before = write_calls();
  boost::asio::write(s, boost::asio::buffer(head));
  for (std::size_t off = 0; off < kSize; off += 512) {
    boost::asio::write(s, boost::asio::buffer(body.data() + off, std::min<std::size_t>(512, kSize - off)));
  }
  std::string reply(4096, '\0');
  boost::system::error_code ec;
  reply.resize(s.read_some(boost::asio::buffer(reply), ec));
  const auto writes = write_calls() - before;
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  const fs::path path = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4)).at("items").at(0).at("path").get<std::string>();
  EXPECT_EQ(*core::read_file_text(path), body);
  EXPECT_LT(writes, 64u) << "12 MiB in 512-byte pieces came to " << writes << " write calls";
}

TEST(DropUpload, RefusalsLeaveNothing) {
  Staging st;
  LiveDaemon d;
  struct Case {
    std::string query;
    bool csrf;
    int status;
    std::string text;
  } cases[] = {
      {"", true, 400, "Failed to deserialize query string: missing field `name`"},
      {"?name=a&name=b", true, 400, "Failed to deserialize query string: duplicate field `name`"},
      {"?name=%2F..%2Fx", false, 403, "missing or invalid CSRF token"},  // CSRF before the name
      {"?name=a%2Fb", true, 400, "bad file name"},
      {"?name=a%5Cb", true, 400, "bad file name"},
      {"?name=c%3A", true, 400, "bad file name"},
      {"?name=what%3F", true, 400, "bad file name"},
      {"?name=%20%09%20", true, 400, "bad file name"},
      {"?name=..", true, 400, "bad file name"},
      {"?name=.", true, 400, "bad file name"},
      {"?name=a%0Ab", true, 400, "bad file name"},
      {"?name=a%C2%85b", true, 400, "bad file name"},  // U+0085, a C1 control
      {"?name=%FF", true, 400, "bad file name"},       // not UTF-8
      {"?name=" + std::string(256, 'n'), true, 400, "bad file name"},
  };
  for (const auto& c : cases) {
    auto r = upload(d, c.query, "data", c.csrf);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.text) << c.query;
  }
  EXPECT_EQ(st.folders(), 0u);
  EXPECT_EQ(upload(d, "?name=" + std::string(255, 'n'), "x").status, 200) << "255 bytes are fine";
}

TEST(DropUpload, InterruptedOrTooLargeLeavesNothing) {
  Staging st;
  LiveDaemon d;
  // The client goes away after 10 of 1000 bytes.
  raw_upload(d, 1000, std::string(10, 'x'), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  wait_empty(st);
  EXPECT_EQ(st.folders(), 0u);
  // A declared length that would leave under 1 GiB free is refused before anything is made.
  EXPECT_EQ(raw_upload(d, 1ull << 60, "", false), "HTTP/1.1 507 Insufficient Storage");
  EXPECT_EQ(st.folders(), 0u);
}

TEST(DropUpload, FullDiskLeavesNothing) {
  Staging st;
  LiveDaemon d;
  // Writes past 1 MiB fail in this process as on a full disk (the signal ignored).
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 1024 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = upload(d, "?name=big.bin", std::string(3 * 1024 * 1024, 'b'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "upload interrupted");
  EXPECT_EQ(st.folders(), 0u);
}

}  // namespace
}  // namespace nilvo::webd
