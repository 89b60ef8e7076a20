/*
 * Runs a one-thread HTTP/1.1 server on a loopback socket. The constructor opens the listener and
 * starts serve(), which accepts a connection, collects its request, passes it to the handler,
 * records it and writes the returned bytes before it accepts the next. The recorded list is shared
 * with the test's thread under mutex_, and stop_ tells the loop to end. The static helpers build
 * replies and a ready-made handler.
 */
#include "s3/tests/support/fake_s3.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace nilvo::s3::testing {

FakeS3::FakeS3(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("fake S3: cannot listen");
  // bind was given port 0 and so took a free one; getsockname reports which.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses listen_fd_ from its first turn.
  thread_ = std::thread([this] { serve(); });
}

FakeS3::~FakeS3() {
  // An idle loop wakes every 50 ms and sees stop_, while a connection in progress is finished
  // first. The socket is closed after the join, since serve() may still be polling it.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<FakeRequest> FakeS3::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeS3::WrittenAndRemoved FakeS3::written_and_removed(std::size_t from) const {
  WrittenAndRemoved out;
  const auto all = requests();
  for (std::size_t i = from; i < all.size(); ++i) {
    // With no query, find gives npos and the whole target is kept. The POST that starts a
    // multipart upload has the object's path too, so it also sets written.
    const std::string path = all[i].target.substr(0, all[i].target.find('?'));
    if (all[i].method == "PUT" || all[i].method == "POST") out.written = path;
    if (all[i].method == "DELETE") out.removed = path;
  }
  return out;
}

std::string FakeS3::reply(int status, std::string_view body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  bool has_length = false;
  for (const auto& [n, v] : headers) {
    out += n + ": " + v + "\r\n";
    // The name is matched case-sensitively. A length given by the caller stands even if the body
    // differs, which the answer to a HEAD needs.
    if (n == "Content-Length") has_length = true;
  }
  if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

Profile FakeS3::profile() const {
  Profile p;
  p.id = "fake";
  p.provider_id = "other-s3";
  p.bucket = "bucket";
  p.endpoint = endpoint();
  p.access_key = "AK";
  p.path_style = true;
  p.allow_http = true;
  return p;
}

FakeS3::Handler FakeS3::unreadable_bucket() {
  return [](const FakeRequest& r) -> std::string {
    // Path style: "/bucket" or "/bucket/" is the bucket, "/bucket/<key>" an object.
    const std::string path = r.target.substr(0, r.target.find('?'));
    // The search starts at 1 to skip the leading slash. "/bucket/" has its slash at 7 and size 8,
    // so it is the bucket; "/bucket/a" has size 9, so it is an object.
    const auto slash = path.find('/', 1);
    const bool object = slash != std::string::npos && slash + 1 < path.size();
    if (r.method == "DELETE") return reply(204, "");
    if (r.method == "POST" && r.target.find("?uploads") != std::string::npos)
      return reply(200, "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>");
    if (r.method == "POST") return reply(200, "<CompleteMultipartUploadResult><ETag>\"e\"</ETag></CompleteMultipartUploadResult>");
    if (r.method == "PUT") return reply(200, "", {{"ETag", "\"e\""}});
    if (r.method == "GET" && object)
      return reply(403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>",
                   {{"Content-Type", "application/xml"}});
    if (r.method == "GET")
      return reply(200, "<ListBucketResult><Name>bucket</Name><IsTruncated>false</IsTruncated></ListBucketResult>",
                   {{"Content-Type", "application/xml"}});
    return reply(200, "");
  };
}

void FakeS3::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waiting here rather than in accept4 keeps the loop returning to the stop_ check when no
    // client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &from_length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string data;
    char buf[65536];
    FakeRequest req;
    char peer[INET_ADDRSTRLEN] = {};
    req.peer = ::inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer) ? peer : "";
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    for (int rounds = 0; rounds < 100000; ++rounds) {
      pollfd q{fd, POLLIN, 0};
      // Two seconds of silence end the reading. If the head had arrived, the handler still gets
      // the request, with as much of the body as came.
      if (::poll(&q, 1, 2000) <= 0) break;
      const auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      // Searching all the data so far finds a blank line split over two reads. Once head_end is
      // set, the head is not parsed again.
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        const std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        while (line_end != std::string::npos && line_end < head.size()) {
          const auto next = head.find("\r\n", line_end + 2);
          // line_end stands on the CRLF before the header, so the text starts 2 further on. For
          // the last header next is npos: the rest is taken and the loop ends.
          const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
          if (const auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // A header sent twice keeps its last value.
            req.headers[name] = value;
          }
          line_end = next;
        }
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoull(it->second);
      }
      // Complete when head, blank line and body are in: with head_end 100 and a length of 5, that
      // is 109 bytes. Without Content-Length, want stays 0 and the blank line ends the request.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
    }
    if (head_end != std::string::npos) {
      req.body = data.substr(head_end + 4);
      const std::string out = handler_(req);
      {
        // Recorded before the reply is sent, so a client that has its answer finds the request in
        // requests(). The handler ran outside the lock and may therefore call requests() itself.
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      std::size_t done = 0;
      while (done < out.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
        // has gone into an error instead of a SIGPIPE that would end the test process.
        const auto n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace nilvo::s3::testing
