/*
 * An accept thread hands each connection to its own worker, which reads one request up to the
 * blank line, asks the handler for a reply and sends it. Waits for incoming data go through one
 * polling helper that watches a shared stop flag, so destruction can end idle connections as well
 * as the accept loop. The handler runs on the worker threads, possibly several at once, so state
 * it shares with the test needs its own synchronisation.
 */
#pragma once
// Test helper: a tiny HTTP/1.1 server on 127.0.0.1 (plain sockets, one thread per connection)
// whose answers the test decides per request. It counts requests and can misbehave on purpose:
// never answer, send the header block and then stall the body, or close the connection in
// the middle of the body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nilvo::test {

struct LocalReply {
  enum class Mode { Normal, NoAnswer, StallBody, CutBody };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Mode mode = Mode::Normal;
};

class LocalHttpServer {
 public:
  using Handler = std::function<LocalReply(const std::string& method, const std::string& target)>;

  explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zero-initialising leaves the port at 0, so the kernel picks a free one; getsockname below
    // reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket at once.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LocalHttpServer() {
    // The flag must be set before the joins, which would otherwise wait on idle polls. Joining the
    // acceptor first means workers_ can no longer grow while it is walked.
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_; }

 private:
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The 20 ms timeout bounds how long a quiet socket takes to notice stop_.
      int r = ::poll(&p, 1, 20);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }

  void accept_loop() {
    while (readable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  // Waits until the client goes away or the server stops.
  void hold(int c) {
    char buf[256];
    while (readable(c) && ::recv(c, buf, sizeof buf, 0) > 0) {
    }
  }

  void send_all(int c, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
      // process-ending SIGPIPE.
      auto n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      if (!readable(c)) return;
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    // Counted before the handler runs, so requests left unanswered count too.
    ++requests_;
    auto sp1 = in.find(' ');
    auto sp2 = in.find(' ', sp1 + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving "GET" and "/a".
    LocalReply reply = handler_(in.substr(0, sp1), in.substr(sp1 + 1, sp2 - sp1 - 1));
    if (reply.mode == LocalReply::Mode::NoAnswer) return hold(c);
    // Outside Normal the length promises 100 bytes more than are sent: a 3-byte body announces
    // 103. StallBody then keeps the socket open, while CutBody returns and the worker closes it.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                       std::to_string(reply.body.size() + (reply.mode == LocalReply::Mode::Normal ? 0 : 100)) +
                       "\r\nConnection: close\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    send_all(c, head + "\r\n" + reply.body);
    if (reply.mode == LocalReply::Mode::StallBody) hold(c);
  }

  Handler handler_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace nilvo::test
