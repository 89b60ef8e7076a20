#pragma once
// A small HTTP server on 127.0.0.1 for the speed-test client's tests: each GET path answers
// with the status, body and delay last set for it (404 for a path never set), and keeps what the
// last request on it asked.

#include "net/router.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nilvo::speedtest::testing {

class HttpStub {
 public:
  struct Answer {
    boost::beast::http::status status = boost::beast::http::status::ok;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  // Serves `paths` (each answering 404 until set).
  explicit HttpStub(const std::vector<std::string>& paths);
  ~HttpStub();

  void set(const std::string& path, Answer answer);
  // Requests answered or begun on `path`.
  unsigned requests(const std::string& path) const;
  // The last request on `path`: its target (path and query) and Authorization header.
  struct Seen {
    std::string target;
    std::string authorization;
  };
  Seen last_request(const std::string& path) const;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  struct Table {
    mutable std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::map<std::string, unsigned> counts;
    std::map<std::string, Seen> seen;
  };
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
  runtime::Runtime rt_;
  std::uint16_t port_ = 0;
};

}  // namespace nilvo::speedtest::testing
