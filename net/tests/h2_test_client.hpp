#pragma once
// Test helper: a small blocking HTTP/2 client over plain TCP (h2c prior knowledge) built on
// nghttp2's client session, able to open a WebSocket as an extended CONNECT (RFC 8441), plus
// the client side of WebSocket framing (masked frames out, unmasked frames in).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace nilvo::test {

class H2Client {
 public:
  struct Stream {
    int status = 0;
    int informational = 0;  // the last 1xx status before the final one
    std::map<std::string, std::string> headers;
    std::string data;       // DATA received
    std::string out;        // DATA to send
    std::uint64_t sent = 0; // DATA handed to the connection so far
    bool out_ended = false;
    bool ended = false;     // the server ended its side
    bool closed = false;
    std::uint32_t reset_code = 0;
  };

  explicit H2Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    // Header blocks past nghttp2's 64 KiB default may be sent, to test the server's handling.
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 256 * 1024);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry none[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, none, 1);
    ok_ = pump_until([this] { return got_settings_; });
  }
  ~H2Client() {
    if (session_) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return ok_; }
  // The server closed the connection (or it broke).
  bool connection_closed() const { return broken_; }
  std::uint32_t remote_setting(nghttp2_settings_id id) const { return nghttp2_session_get_remote_settings(session_, id); }

  // A request; `tunnel` keeps the stream open for DATA both ways (extended CONNECT).
  std::int32_t request(std::vector<std::pair<std::string, std::string>> headers, bool tunnel) {
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : headers) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    prd.read_callback = read_out;
    auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), tunnel ? &prd : nullptr, nullptr);
    if (id > 0) streams_[id];
    flush();
    return id;
  }
  std::int32_t get(const std::string& path) {
    return request({{":method", "GET"}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"}}, false);
  }
  std::int32_t websocket(const std::string& path, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> h = {{":method", "CONNECT"}, {":protocol", "websocket"},
                                                          {":scheme", "http"},    {":path", path},
                                                          {":authority", "127.0.0.1"}};
    for (auto& e : extra) h.push_back(std::move(e));
    return request(std::move(h), true);
  }

  Stream& stream(std::int32_t id) { return streams_[id]; }

  void send(std::int32_t id, const std::string& bytes) {
    streams_[id].out += bytes;
    nghttp2_session_resume_data(session_, id);
    flush();
  }
  void end(std::int32_t id) {
    streams_[id].out_ended = true;
    nghttp2_session_resume_data(session_, id);
    flush();
  }
  // Resets the stream (RST_STREAM with `code`).
  void reset(std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    flush();
  }
  // Closes the connection at once, without GOAWAY.
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    broken_ = true;
  }

  // Runs the connection until `cond` holds; false after `timeout` or when the connection ended.
  bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
      if (broken_ || std::chrono::steady_clock::now() > until) return false;
      flush();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[16384];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        broken_ = true;
        return cond();
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) {
        broken_ = true;
      }
    }
    flush();
    return true;
  }

 private:
  void flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      std::size_t off = 0;
      while (off < static_cast<std::size_t>(n)) {
        auto w = ::send(fd_, data + off, static_cast<std::size_t>(n) - off, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        if (w <= 0) {
          broken_ = true;
          return;
        }
        off += static_cast<std::size_t>(w);
      }
    }
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
    auto& s = static_cast<H2Client*>(self)->streams_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") (std::stoi(v) < 200 ? s.informational : s.status) = std::stoi(v);
    else s.headers[n] = v;
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto* c = static_cast<H2Client*>(self);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) c->got_settings_ = true;
    if (frame->hd.stream_id != 0 && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
      c->streams_[frame->hd.stream_id].ended = true;
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* self) {
    static_cast<H2Client*>(self)->streams_[id].data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self) {
    auto& s = static_cast<H2Client*>(self)->streams_[id];
    s.closed = true;
    s.reset_code = code;
    return 0;
  }
  static ssize_t read_out(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* self) {
    auto& s = static_cast<H2Client*>(self)->streams_[id];
    std::size_t n = std::min(length, s.out.size());
    std::memcpy(buf, s.out.data(), n);
    s.out.erase(0, n);
    s.sent += n;
    if (n == 0 && !s.out_ended) return NGHTTP2_ERR_DEFERRED;
    if (s.out.empty() && s.out_ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  bool got_settings_ = false;
  bool broken_ = false;
  bool ok_ = false;
};

// --- WebSocket framing, client side ---

struct WsFrame {
  bool fin = true;
  int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
};

// One masked frame as a client sends it.
inline std::string ws_client_frame(int opcode, const std::string& payload, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  static std::mt19937 rng(7);
  char mask[4];
  for (auto& m : mask) m = static_cast<char>(rng());
  f.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// Takes one whole server frame off the front of `buf`; nullopt while incomplete. A masked
// server frame is a fault of the server: it comes back with opcode -1.
inline std::optional<WsFrame> ws_take_frame(std::string& buf) {
  if (buf.size() < 2) return std::nullopt;
  auto b0 = static_cast<unsigned char>(buf[0]), b1 = static_cast<unsigned char>(buf[1]);
  std::size_t at = 2;
  std::uint64_t n = b1 & 0x7F;
  if (n == 126) {
    if (buf.size() < 4) return std::nullopt;
    n = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
    at = 4;
  } else if (n == 127) {
    if (buf.size() < 10) return std::nullopt;
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(buf[2 + i]);
    at = 10;
  }
  if (b1 & 0x80) return WsFrame{true, -1, {}};
  if (buf.size() < at + n) return std::nullopt;
  WsFrame f{(b0 & 0x80) != 0, b0 & 0x0F, buf.substr(at, n)};
  buf.erase(0, at + n);
  return f;
}

// Takes one whole message (its frames reassembled) off the front of `buf`; control frames
// come back on their own.
inline std::optional<WsFrame> ws_take_message(std::string& buf) {
  std::string copy = buf;
  std::optional<WsFrame> first;
  for (;;) {
    auto f = ws_take_frame(copy);
    if (!f) return std::nullopt;
    if (f->opcode == -1 || f->opcode >= 8) {
      if (first) return WsFrame{true, -1, "control frame inside a message"};
      buf = copy;
      return f;
    }
    if (!first) first = WsFrame{true, f->opcode, {}};
    first->payload += f->payload;
    if (f->fin) {
      buf = copy;
      return first;
    }
  }
}

}  // namespace nilvo::test
