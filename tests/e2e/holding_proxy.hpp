#pragma once
// A loopback TCP relay for the window tests that need a reply to come late: every connection to
// port() is relayed to the upstream port, and a request whose bytes contain a held pattern waits
// (its connection's upstream direction stops; a connection's upstream side is opened only once
// its first bytes may go) until the test releases the pattern. Only the next `count` matching
// requests are held; later ones pass. Requests with a counted pattern are counted as they pass.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nilvo::e2e {

class HoldingProxy {
 public:
  explicit HoldingProxy(int upstream_port) : upstream_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~HoldingProxy() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    released_.notify_all();
    accept_thread_.join();
    for (auto& t : threads_) t.join();
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  int port() const { return port_; }

  // The next `count` requests containing `pattern` wait for release(pattern).
  void hold(const std::string& pattern, int count = 1) {
    std::lock_guard lock(mutex_);
    holds_[pattern] = Hold{count, 0};
  }
  void release(const std::string& pattern) {
    {
      std::lock_guard lock(mutex_);
      holds_.erase(pattern);
    }
    released_.notify_all();
  }
  // Counts from now on the requests that contain `pattern` (read by seen()).
  void count(const std::string& pattern) {
    std::lock_guard lock(mutex_);
    seen_.try_emplace(pattern, 0);
  }
  // How many requests with a counted `pattern` came so far.
  int seen(const std::string& pattern) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(pattern);
    return it == seen_.end() ? 0 : it->second;
  }
  // How many requests with `pattern` wait now.
  int waiting(const std::string& pattern) {
    std::lock_guard lock(mutex_);
    auto it = holds_.find(pattern);
    return it == holds_.end() ? 0 : it->second.waiting;
  }

 private:
  struct Hold {
    int left = 0;
    int waiting = 0;
  };

  void accept_loop() {
    while (true) {
      pollfd p{listener_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (ready <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      fds_.push_back(client);
      threads_.emplace_back([this, client] { serve(client); });
    }
  }

  // Waits while `chunk` matches a held pattern that still has holds left.
  void wait_if_held(const std::string& chunk) {
    std::unique_lock lock(mutex_);
    for (auto& [pattern, n] : seen_) {
      for (auto at = chunk.find(pattern); at != std::string::npos; at = chunk.find(pattern, at + 1)) ++n;
    }
    for (auto& [pattern, hold] : holds_) {
      if (hold.left <= 0 || chunk.find(pattern) == std::string::npos) continue;
      --hold.left;
      ++hold.waiting;
      const std::string held = pattern;
      released_.wait(lock, [&] { return stopping_ || !holds_.contains(held); });
      return;
    }
  }

  // The upstream connection, made when the first bytes may go (a server drops a connection that
  // stays silent, so none is opened while a request waits); -1 when it cannot be made.
  int connect_upstream() {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(upstream_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      return -1;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(server);
      return -1;
    }
    fds_.push_back(server);
    return server;
  }

  static bool send_all(int fd, const char* data, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
      const ssize_t k = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
      if (k <= 0) return false;
      sent += static_cast<std::size_t>(k);
    }
    return true;
  }

  // One client connection: its requests go upstream (held ones once released), the replies back.
  void serve(int client) {
    std::vector<char> buf(64 * 1024);
    int server = -1;
    std::thread replies;
    while (true) {
      const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      wait_if_held(std::string(buf.data(), static_cast<std::size_t>(n)));
      if (server < 0) {
        server = connect_upstream();
        if (server < 0) break;
        replies = std::thread([server, client] {
          std::vector<char> back(64 * 1024);
          while (true) {
            const ssize_t m = ::recv(server, back.data(), back.size(), 0);
            if (m <= 0 || !send_all(client, back.data(), static_cast<std::size_t>(m))) break;
          }
          ::shutdown(client, SHUT_WR);
        });
      }
      if (!send_all(server, buf.data(), static_cast<std::size_t>(n))) break;
    }
    if (server >= 0) ::shutdown(server, SHUT_WR);
    // No upstream (the server is gone): the client sees its connection end, as it would there.
    if (server < 0) ::shutdown(client, SHUT_RDWR);
    if (replies.joinable()) replies.join();
  }

  int upstream_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, Hold> holds_;
  std::map<std::string, int> seen_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace nilvo::e2e
