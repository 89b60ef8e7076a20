// Plays the page's part against one running daemon for bench/webd_transfer.sh, over its HTTP
// API and its events socket (a loopback address and the session token only):
//
// host and join ask for TRANSPORT ("quic" or "https") without falling back to another route.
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
//   webd_api_drive claim PORT TOKEN TAG
//       once the daemon is signed in, claims TAG and returns when its tag inbox is up.
//   webd_api_drive offer PORT TOKEN TAG FILE
//       picks FILE and offers it to TAG, printing the offer's id on a line of its own; then
//       accepts the security code whenever asked, until its standard input ends (the caller
//       closes it once the receiver has the file); exit 1 on an error of the offer's hosting.
//   webd_api_drive accept PORT TOKEN OFFER_ID OUT_DIR
//       waits until the offer OFFER_ID is listed as incoming, picks OUT_DIR, accepts the offer
//       into it and then does what join does, printing the seconds from the acceptance to the
//       last file saved. The offer's route is the one tag transfers always take (the daemon's
//       default, no transport of their own).
//
// Every verb that receives also writes "route R" to standard error, R being the path the
// receiver reported ("ice", "https", ...), and "catalog after S s", the seconds from its start
// to the sender's catalog (the connection set-up).
//
// Exit 1 with the daemon's words on an "error" event or a refused request.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include "core/percent_encode.hpp"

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

  Json get(const std::string& target) {
    auto res = request(http::verb::get, target, "");
    if (res.result() != http::status::ok) fail(target + ": " + std::to_string(res.result_int()) + " " + res.body());
    return Json::parse(res.body());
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

// Polls `target` every 100 ms until `done` holds for its answer (up to 120 s).
template <typename Done>
Json poll(Daemon& d, const std::string& target, Done done, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    Json got = d.get(target);
    if (done(got)) return got;
    if (std::chrono::steady_clock::now() > deadline) fail("timed out waiting for " + what + ": " + got.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

// Receives transfer `id` (started at `start`) the page's way: accepts the security code, asks
// for every file of the catalog and returns when the last is saved, printing the seconds since
// `start` (and the route, on standard error).
void receive(Daemon& d, Events& events, const std::string& id, bool each, std::chrono::steady_clock::time_point start) {
  std::size_t files = 0, saved = 0;
  std::string route;
  double linked = 0;  // seconds from `start` to the catalog
  std::optional<std::thread> asking;
  for (;;) {
    Json e = next_of(events, id);
    const std::string state = e.value("state", "");
    if (!e.value("path", "").empty()) route = e.value("path", "");
    if (state == "sasConfirm") {
      d.post("/api/confirm-sas", Json{{"confirmId", e.at("confirmId")}, {"accept", true}});
    } else if (state == "catalog" && files == 0) {
      linked = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::vector<std::uint64_t> indices;
      for (const auto& f : e.at("files")) indices.push_back(f.at("index").get<std::uint64_t>());
      files = indices.size();
      if (files == 0) fail("the offer lists no files");
      if (each) asking.emplace(download_each, std::cref(d), id, std::move(indices));
      else d.post("/api/download", Json{{"transferId", id}, {"indices", indices}});
    } else if (state == "fileReady" && ++saved == files) {
      if (route.empty()) route = e.value("path", "");
      break;
    } else if (state == "disconnected") {
      fail("transfer " + id + " ended before every file was saved");
    }
  }
  if (asking) asking->join();
  std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  std::fprintf(stderr, "route %s\ncatalog after %.3f s\n", route.empty() ? "-" : route.c_str(), linked);
}

void join(Daemon& d, Events& events, const std::string& code, const std::string& transport, const std::string& out,
          bool each) {
  const auto start = std::chrono::steady_clock::now();
  const std::string id = d.post("/api/join", Json{{"code", code}, {"outDir", out}, {"transport", transport}, {"noFallback", true}})
                             .at("transferId");
  receive(d, events, id, each, start);
}

void claim(Daemon& d, const std::string& tag) {
  poll(d, "/api/tag/me", [](const Json& me) { return me.value("loaded", false) && me.value("signedIn", false); },
       "the sign-in");
  d.post("/api/tag/claim", Json{{"tag", tag}});
  poll(d, "/api/tag/me", [](const Json& me) { return me.value("claimed", false) && me.value("inboxUp", false); },
       "the tag inbox");
}

[[noreturn]] void offer(Daemon& d, Events& events, const std::string& to, const std::string& file) {
  d.post("/api/pick", Json{{"kind", std::filesystem::is_directory(file) ? "folders" : "files"}});
  const std::string offer_id = d.post("/api/tag/offers", Json{{"to", to}, {"paths", {file}}}).at("id");
  std::printf("%s\n", offer_id.c_str());
  std::fflush(stdout);
  // The page stays open until the caller says so.
  std::thread([] {
    while (std::getchar() != EOF) {
    }
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
  // The inbox names the hosting transfer in its "offerAccepted" event.
  std::string id;
  for (;;) {
    Json e = events.next();
    if (e.value("kind", "") == "Tag") {
      if (e.value("event", "") == "offerAccepted" && e.value("id", "") == offer_id) id = e.value("transferId", "");
      continue;
    }
    const std::string state = e.value("state", "");
    if (state == "sasConfirm") {
      d.post("/api/confirm-sas", Json{{"confirmId", e.at("confirmId")}, {"accept", true}});
      continue;
    }
    if (id.empty() || e.value("transferId", "") != id) continue;
    if (state == "error") fail("offer " + offer_id + ": " + e.value("error", ""));
  }
}

void accept(Daemon& d, Events& events, const std::string& offer_id, const std::string& out) {
  poll(d, "/api/tag/offers",
       [&](const Json& offers) {
         const auto& in = offers.at("incoming");
         return std::any_of(in.begin(), in.end(), [&](const Json& o) { return o.value("id", "") == offer_id; });
       },
       "the offer " + offer_id);
  std::filesystem::create_directories(out);
  d.post("/api/pick", Json{{"kind", "folders"}});
  const auto start = std::chrono::steady_clock::now();
  const std::string id =
      d.post("/api/tag/offers/" + nilvo::core::percent_encode(offer_id, false) + "/accept", Json{{"outDir", out}}).at("transferId");
  receive(d, events, id, false, start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const std::string verb = args.empty() ? "" : args[0];
  const std::size_t want = verb == "claim" ? 4 : verb == "offer" || verb == "accept" ? 5 : 6;
  if (args.size() != want) {
    std::fprintf(stderr,
                 "usage: webd_api_drive host|join|join-each PORT TOKEN CODE TRANSPORT FILE|OUT_DIR\n"
                 "       webd_api_drive claim PORT TOKEN TAG\n"
                 "       webd_api_drive offer PORT TOKEN TAG FILE\n"
                 "       webd_api_drive accept PORT TOKEN OFFER_ID OUT_DIR\n");
    return 2;
  }
  try {
    Daemon d{args[1], args[2], {}};
    auto csrf = d.request(http::verb::get, "/api/csrf", "");
    if (csrf.result() != http::status::ok) fail("/api/csrf: " + csrf.body());
    d.csrf = Json::parse(csrf.body()).at("csrf");
    if (verb == "claim") {
      claim(d, args[3]);
      return 0;
    }
    Events events(d);
    if (verb == "host") host(d, events, args[3], args[4], args[5]);
    else if (verb == "join" || verb == "join-each") join(d, events, args[3], args[4], args[5], verb == "join-each");
    else if (verb == "offer") offer(d, events, args[3], args[4]);
    else if (verb == "accept") accept(d, events, args[3], args[4]);
    else fail("unknown verb " + verb);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
