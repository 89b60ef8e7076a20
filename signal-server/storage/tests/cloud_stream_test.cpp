// The single-request upload reads its body as it arrives: a file far above what a request body
// could be held in memory is stored with the hub's memory flat, and a body longer than declared
// or cut off halfway leaves nothing under the name, nothing in the temporary folder and the
// books as they were.
#include "signal-server/storage/tests/support/cloud_share_hub.hpp"

#include "net/http_client.hpp"
#include "net/tests/h2_test_client.hpp"
#include "tests/testkit/peak_memory.hpp"
#include "tests/testkit/raw_socket.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

// Freed memory is handed back at once, so the peak resident size shows what is held.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4:thread_local_quarantine_size_kb=256"; }
#endif

namespace nilvo::signal_server {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

char pattern_byte(std::uint64_t i) { return static_cast<char>((i % 251) ^ (i >> 20)); }

struct Raw : testkit::RawSocket {
  explicit Raw(std::uint16_t port) : RawSocket(port, "127.0.0.1", std::chrono::seconds(10)) {}
};

class CloudStream : public testing::CloudShareHub {
 protected:
  std::filesystem::path stored(const std::string& path) { return store_.path() / "users" / "alice" / path; }
  // Bytes of the stored file that differ from the pattern (all of them when it is not there).
  std::uint64_t wrong_bytes(const std::string& path, std::uint64_t size) {
    int fd = ::open(stored(path).c_str(), O_RDONLY);
    if (fd < 0) return size;
    std::string buf(4 * MiB, '\0');
    std::uint64_t off = 0, wrong = 0;
    while (off < size) {
      auto n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) wrong += buf[static_cast<std::size_t>(i)] != pattern_byte(off + static_cast<std::uint64_t>(i));
      off += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return wrong + (size - off);
  }
  // The temporary files of the store's writes in progress (".<name>.<random>.nvpart"), anywhere.
  std::size_t temp_files() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(store_.path())) {
      const std::string name = e.path().filename().string();
      n += e.is_regular_file() && name.starts_with(".") && name.ends_with(".nvpart");
    }
    return n;
  }
  std::string head(const std::string& path, const std::string& who, const std::string& fields) {
    return "PUT /storage/file?path=" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + who + "\r\n" +
           fields + "\r\n";
  }
};

TEST_F(CloudStream, AFileAboveTheOldCapIsStoredWithTheMemoryFlat) {
  start_cloud();
  const auto alice = auth("alice");
  constexpr std::uint64_t kSize = 300 * MiB + 12345;  // the old whole-body cap was 256 MiB
  net::HttpClientRequest req;
  req.method = "PUT";
  req.url = "http://127.0.0.1:" + std::to_string(hub_->port()) + "/storage/file?path=big/huge.bin";
  req.headers = {{"authorization", alice}, {"x-nilvo-size", std::to_string(kSize)}};
  std::uint64_t sent = 0;
  req.body_length = kSize;
  req.body_source = [&sent](char* buf, std::size_t cap) -> std::optional<std::size_t> {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, kSize - sent));
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_byte(sent + i);
    sent += n;
    return n;
  };
  net::HttpClientOptions opt;
  opt.timeout = std::chrono::seconds(240);
  testkit::PeakMemory peak;
  auto r = net::make_curl_http_client()->fetch(req, opt);
  const auto growth = peak.growth_kb();
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"ok":true,"size":)" + std::to_string(kSize) + "}");
  EXPECT_LT(growth, 160u * 1024) << "peak grew by " << growth / 1024 << " MiB";
  // Byte-exact under its name, counted in the books; no temporary file left.
  ASSERT_EQ(std::filesystem::file_size(stored("big/huge.bin")), kSize);
  EXPECT_EQ(wrong_bytes("big/huge.bin", kSize), 0u);
  EXPECT_EQ(books("alice")[0], static_cast<std::int64_t>(kSize));
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(CloudStream, LongAndCutBodiesLeaveNothingStored) {
  start_cloud();
  const auto alice = auth("alice");
  const std::string piece(MiB, 'z');
  {  // A chunked body that goes past its declared 12 MiB (the multipart write).
    Raw c(hub_->port());
    ASSERT_TRUE(c.send(head("long.bin", alice, "X-Nilvo-Size: 12582912\r\nTransfer-Encoding: chunked\r\n")));
    for (int i = 0; i < 14; ++i) {
      if (!c.send("100000\r\n") || !c.send(piece) || !c.send("\r\n")) break;
    }
    auto reply = c.read_all();
    EXPECT_NE(reply.find("400 Bad Request"), std::string::npos) << reply.substr(0, 300);
    EXPECT_NE(reply.find(R"({"error":"body exceeds the declared size"})"), std::string::npos) << reply.substr(0, 300);
  }
  {  // A body cut off halfway: the client goes away.
    Raw c(hub_->port());
    ASSERT_TRUE(c.send(head("cut.bin", alice, "Content-Length: 20971520\r\n")));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.send(piece));
  }
  EXPECT_TRUE(eventually([&] { return books("alice")[2] >= static_cast<std::int64_t>(22 * MiB); }))
      << "ingress " << books("alice")[2];
  EXPECT_TRUE(eventually([&] { return books("alice")[0] == 0 && books("alice")[1] == 0; }));
  EXPECT_FALSE(std::filesystem::exists(stored("long.bin")));
  EXPECT_FALSE(std::filesystem::exists(stored("cut.bin")));
  EXPECT_TRUE(eventually([&] { return temp_files() == 0; }));
  // A small declared size over a longer chunked body (the single put), and a good one after.
  ASSERT_EQ(put_file("small.bin", alice, "").status, 200);
  Raw c(hub_->port());
  ASSERT_TRUE(c.send(head("small.bin", alice, "X-Nilvo-Size: 3\r\nTransfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_NE(c.read_all().find("body exceeds the declared size"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(stored("small.bin")), 0u) << "the file that was there stays";
}

TEST_F(CloudStream, OverHttp2TheUploadIsStoredAsItArrives) {
  start_cloud();
  const auto alice = auth("alice");
  testkit::ScratchDir scratch("nilvo-cloud-h2");
  const auto source = scratch.path() / "source.bin";
  std::string data(9 * MiB + 3, '\0');  // the multipart write
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = pattern_byte(i);
  { std::ofstream(source, std::ios::binary) << data; }
  auto curl = [&](const std::string& path, const std::string& extra) {
    std::string command = "curl -s --max-time 60 --http2-prior-knowledge -T '" + source.string() + "' " + extra +
                          " -H 'Authorization: " + alice + "' '" + http_base() + "/storage/file?path=" + path + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buf[256];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
      ::pclose(pipe);
    }
    return out;
  };
  EXPECT_EQ(curl("h2.bin", ""), R"({"ok":true,"size":)" + std::to_string(data.size()) + "}");
  std::ifstream f(stored("h2.bin"), std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == data);
  EXPECT_EQ(curl("h2-long.bin", "-H 'X-Nilvo-Size: 100'"), R"({"error":"body exceeds the declared size"})");
  EXPECT_FALSE(std::filesystem::exists(stored("h2-long.bin")));

  // Far above what a request over HTTP/2 was collected up to (256 MiB), fed through curl's
  // standard input: stored byte for byte with the hub's memory flat.
  constexpr std::uint64_t kSize = 300 * MiB + 12345;
  const auto reply = scratch.path() / "reply.txt";
  const std::string command = "curl -s --max-time 240 --http2-prior-knowledge -T - -o '" + reply.string() +
                              "' -H 'X-Nilvo-Size: " + std::to_string(kSize) + "' -H 'Authorization: " + alice +
                              "' '" + http_base() + "/storage/file?path=h2/huge.bin'";
  testkit::PeakMemory peak;
  FILE* pipe = ::popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  std::string buf(MiB, '\0');
  for (std::uint64_t off = 0; off < kSize;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), kSize - off));
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_byte(off + i);
    if (std::fwrite(buf.data(), 1, n, pipe) != n) break;
    off += n;
  }
  ::pclose(pipe);
  const auto growth = peak.growth_kb();
  std::ifstream answer(reply);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(answer), {}), R"({"ok":true,"size":)" + std::to_string(kSize) + "}");
  EXPECT_LT(growth, 160u * 1024) << "peak grew by " << growth / 1024 << " MiB";
  ASSERT_EQ(std::filesystem::file_size(stored("h2/huge.bin")), kSize);
  EXPECT_EQ(wrong_bytes("h2/huge.bin", kSize), 0u);
  EXPECT_EQ(temp_files(), 0u);
}

// An upload over HTTP/2 whose stream is reset, or whose connection is lost, halfway leaves
// nothing stored and nothing in the temporary folder; the books are as they were.
TEST_F(CloudStream, OverHttp2AResetOrLostUploadLeavesNothing) {
  start_cloud();
  const auto alice = auth("alice");
  const std::string chunk(256 * 1024, 'q');
  for (const bool lose_connection : {false, true}) {
    const std::string path = lose_connection ? "lost.bin" : "reset.bin";
    test::H2Client c(hub_->port());
    ASSERT_TRUE(c.ok());
    auto id = c.request({{":method", "PUT"}, {":scheme", "http"}, {":path", "/storage/file?path=" + path},
                         {":authority", "127.0.0.1"}, {"authorization", alice},
                         {"x-nilvo-size", std::to_string(20 * MiB)}},
                        true);
    for (int i = 0; i < 40 && !c.stream(id).closed; ++i) {  // 10 MiB of the 20
      c.send(id, chunk);
      c.pump_until([&] { return c.stream(id).closed || c.stream(id).out.empty(); }, std::chrono::seconds(10));
    }
    EXPECT_FALSE(c.stream(id).closed) << path << ": " << c.stream(id).status << " " << c.stream(id).data;
    EXPECT_EQ(c.stream(id).sent, 10 * MiB) << path;
    if (lose_connection) c.drop();
    else c.reset(id);
    // What the hub read of it counts as traffic (all but what was still in the stream's window).
    const auto read_at_least = static_cast<std::int64_t>((lose_connection ? 2 : 1) * 9 * MiB);
    EXPECT_TRUE(eventually([&] { return books("alice")[2] >= read_at_least; }))
        << path << ": ingress " << books("alice")[2];
    EXPECT_TRUE(eventually([&] { return books("alice")[0] == 0 && books("alice")[1] == 0; })) << path;
    EXPECT_TRUE(eventually([&] { return temp_files() == 0; })) << path;
    EXPECT_FALSE(std::filesystem::exists(stored(path))) << path;
  }
}

}  // namespace
}  // namespace nilvo::signal_server
