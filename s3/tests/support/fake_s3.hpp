#pragma once
// A small scripted HTTP server on 127.0.0.1 for the replies a real S3 server does not send:
// each request (method, target, headers) goes to the handler, which returns the raw bytes to
// write back; after writing, the connection is closed. Serves one connection at a time on its
// own thread until destroyed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "s3/profiles.hpp"

namespace nilvo::s3::testing {

struct FakeRequest {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string peer;  // the client's address
};

class FakeS3 {
 public:
  using Handler = std::function<std::string(const FakeRequest&)>;
  explicit FakeS3(Handler handler);
  ~FakeS3();
  FakeS3(const FakeS3&) = delete;
  FakeS3& operator=(const FakeS3&) = delete;

  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A path-style, plain-HTTP S3 profile of bucket "bucket" at this server (access key "AK").
  Profile profile() const;
  std::vector<FakeRequest> requests() const;
  // Among the requests from index `from` on: the path (no query) of the last object written
  // (a put, or a multipart upload's part or completion) and of the last one deleted.
  struct WrittenAndRemoved {
    std::string written, removed;
  };
  WrittenAndRemoved written_and_removed(std::size_t from = 0) const;

  // A whole reply: status line, the headers given plus Content-Length (unless one is given),
  // then the body.
  static std::string reply(int status, std::string_view body,
                           std::vector<std::pair<std::string, std::string>> headers = {});

  // A bucket that takes writes (puts and multipart uploads), listings and deletes but refuses
  // to give back any object: every object GET is answered 403 AccessDenied.
  static Handler unreadable_bucket();

 private:
  void serve();
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<FakeRequest> requests_;
  std::thread thread_;
};

}  // namespace nilvo::s3::testing
