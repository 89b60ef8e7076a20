// Plays the page's part against one running daemon for bench/webd_transfer.sh, over its HTTP
// API and its events socket (a loopback address and the session token only):
//
// Both ask for TRANSPORT ("quic" or "https") without falling back to another route.
//
//   webd_api_drive host PORT TOKEN CODE TRANSPORT FILE
//       picks FILE, a file or a folder (the daemon's test picker, NILVO_PICKER_CMD, names it), hosts it under CODE
//       and returns once the daemon waits in the room.
//   webd_api_drive join PORT TOKEN CODE TRANSPORT OUT_DIR
//       joins CODE into OUT_DIR, accepts the security code if asked, asks for every offered file
//       and returns when the last is saved, printing the seconds from the join to then.
//   webd_api_drive join-each PORT TOKEN CODE TRANSPORT OUT_DIR
//       the same, asking for the files as the page's "Download all" does: one POST /api/download
//       per file in ascending index order, each sent once the one before was answered, over one
//       kept-alive connection.
//
// Exit 1 with the daemon's words on an "error" event or a refused request.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "webd_api_drive: %s\n", why.c_str());
  std::exit(1);
}

struct Daemon {
  std::string port, token, csrf;

  http::response<http::string_body> request(http::verb verb, const std::string& target, const std::string& body) {
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.connect(resolver.resolve("127.0.0.1", port));
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1:" + port);
    req.set("x-nilvo-token", token);
    if (!csrf.empty()) req.set("x-nilvo-csrf", csrf);
    if (verb == http::verb::post) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return res;
  }

  Json post(const std::string& target, const Json& body) {
    auto res = request(http::verb::post, target, body.dump());
    if (res.result() != http::status::ok) fail(target + ": " + std::to_string(res.result_int()) + " " + res.body());
    return res.body().empty() ? Json() : Json::parse(res.body());
  }
};

// One kept-alive connection for POSTs, as a browser holds one per page.
class KeptAlive {
 public:
  explicit KeptAlive(const Daemon& d) : d_(d), stream_(io_) {
    tcp::resolver resolver(io_);
    stream_.connect(resolver.resolve("127.0.0.1", d.port));
  }
  void post(const std::string& target, const Json& body) {
    http::request<http::string_body> req(http::verb::post, target, 11);
    req.set(http::field::host, "127.0.0.1:" + d_.port);
    req.set("x-nilvo-token", d_.token);
    req.set("x-nilvo-csrf", d_.csrf);
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = body.dump();
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    if (res.result() != http::status::ok) fail(target + ": " + std::to_string(res.result_int()) + " " + res.body());
  }

 private:
  const Daemon& d_;
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// The daemon's events socket, read one frame at a time.
class Events {
 public:
  explicit Events(const Daemon& d) : resolver_(io_), ws_(io_) {
    asio::connect(ws_.next_layer(), resolver_.resolve("127.0.0.1", d.port));
    ws_.set_option(beast::websocket::stream_base::decorator(
        [token = d.token](beast::websocket::request_type& req) { req.set("x-nilvo-token", token); }));
    ws_.handshake("127.0.0.1:" + d.port, "/api/events");
  }
  Json next() {
    buffer_.clear();
    ws_.read(buffer_);
    return Json::parse(beast::buffers_to_string(buffer_.data()));
  }

 private:
  asio::io_context io_;
  tcp::resolver resolver_;
  beast::websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

// The next event of transfer `id` (or any SAS question), up to an "error".
Json next_of(Events& events, const std::string& id) {
  for (;;) {
    Json e = events.next();
    const std::string state = e.value("state", "");
    if (state == "sasConfirm") return e;
    if (e.value("transferId", "") != id) continue;
    if (state == "error") fail("transfer " + id + ": " + e.value("error", ""));
    return e;
  }
}

void host(Daemon& d, Events& events, const std::string& code, const std::string& transport, const std::string& file) {
  d.post("/api/pick", Json{{"kind", std::filesystem::is_directory(file) ? "folders" : "files"}});
  const std::string id = d.post("/api/host", Json{{"paths", {file}}, {"code", code}, {"transport", transport}, {"noFallback", true}})
                             .at("transferId");
  while (next_of(events, id).value("state", "") != "connecting") {
  }
}

// Asks for `indices` the page's way: one request per file, each after the one before.
void download_each(const Daemon& d, const std::string& id, std::vector<std::uint64_t> indices) {
  std::sort(indices.begin(), indices.end());
  KeptAlive conn(d);
  for (auto i : indices) conn.post("/api/download", Json{{"transferId", id}, {"indices", {i}}});
}

void join(Daemon& d, Events& events, const std::string& code, const std::string& transport, const std::string& out,
          bool each) {
  const auto start = std::chrono::steady_clock::now();
  const std::string id = d.post("/api/join", Json{{"code", code}, {"outDir", out}, {"transport", transport}, {"noFallback", true}})
                             .at("transferId");
  std::size_t files = 0, saved = 0;
  std::optional<std::thread> asking;
  for (;;) {
    Json e = next_of(events, id);
    const std::string state = e.value("state", "");
    if (state == "sasConfirm") {
      d.post("/api/confirm-sas", Json{{"confirmId", e.at("confirmId")}, {"accept", true}});
    } else if (state == "catalog" && files == 0) {
      std::vector<std::uint64_t> indices;
      for (const auto& f : e.at("files")) indices.push_back(f.at("index").get<std::uint64_t>());
      files = indices.size();
      if (files == 0) fail("the offer lists no files");
      if (each) asking.emplace(download_each, std::cref(d), id, std::move(indices));
      else d.post("/api/download", Json{{"transferId", id}, {"indices", indices}});
    } else if (state == "fileReady" && ++saved == files) {
      break;
    } else if (state == "disconnected") {
      fail("transfer " + id + " ended before every file was saved");
    }
  }
  if (asking) asking->join();
  std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: webd_api_drive host|join|join-each PORT TOKEN CODE TRANSPORT FILE|OUT_DIR\n");
    return 2;
  }
  const std::string verb = argv[1];
  try {
    Daemon d{argv[2], argv[3], {}};
    auto csrf = d.request(http::verb::get, "/api/csrf", "");
    if (csrf.result() != http::status::ok) fail("/api/csrf: " + csrf.body());
    d.csrf = Json::parse(csrf.body()).at("csrf");
    Events events(d);
    if (verb == "host") host(d, events, argv[4], argv[5], argv[6]);
    else if (verb == "join" || verb == "join-each") join(d, events, argv[4], argv[5], argv[6], verb == "join-each");
    else fail("unknown verb " + verb);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
