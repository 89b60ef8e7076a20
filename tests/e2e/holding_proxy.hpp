#pragma once
// A loopback TCP relay for the window tests that need a reply to come late: every connection to
// port() is relayed to the upstream port, and a request whose bytes contain a held pattern waits
// (its connection's upstream direction stops) until the test releases the pattern. Only the
// next `count` matching requests are held; later ones pass.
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
    for (auto& t : pumps_) t.join();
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
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(upstream_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { pump(client, server, true); });
      pumps_.emplace_back([this, client, server] { pump(server, client, false); });
    }
  }

  // Waits while `chunk` matches a held pattern that still has holds left.
  void wait_if_held(const std::string& chunk) {
    std::unique_lock lock(mutex_);
    for (auto& [pattern, hold] : holds_) {
      if (hold.left <= 0 || chunk.find(pattern) == std::string::npos) continue;
      --hold.left;
      ++hold.waiting;
      const std::string held = pattern;
      released_.wait(lock, [&] { return stopping_ || !holds_.contains(held); });
      return;
    }
  }

  void pump(int from, int to, bool requests) {
    std::vector<char> buf(64 * 1024);
    while (true) {
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (requests) wait_if_held(std::string(buf.data(), static_cast<std::size_t>(n)));
      ssize_t sent = 0;
      while (sent < n) {
        const ssize_t k = ::send(to, buf.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += k;
      }
      if (sent < n) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }

  int upstream_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, Hold> holds_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread accept_thread_;
};

}  // namespace nilvo::e2e
