#pragma once
// A stand-in hub (or any small HTTP service) on 127.0.0.1: GET routes answering fixed bodies,
// the Authorization header and query of the last request kept; or, with `hold`, a listener
// that accepts and never answers.

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nilvo::webd::testing {

using Bodies = std::map<std::string, std::string>;

class StubHub {
 public:
  explicit StubHub(Bodies bodies, bool hold = false);
  ~StubHub();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  std::string authorization() const;
  std::string query() const;  // the last request's, without "?"

 private:
  runtime::Runtime rt_;
  unsigned short port_ = 0;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> held_;
  std::optional<runtime::Task<void>> server_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::string authorization_;
  std::string query_;
};

}  // namespace nilvo::webd::testing
