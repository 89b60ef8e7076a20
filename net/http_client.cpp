/*
 * Performs HTTP exchanges through libcurl's blocking easy interface. A fetch checks the request,
 * takes a transfer handle, sets its options and runs it on the calling thread; during that run
 * libcurl calls back into the functions here, which share one Exchange on the fetch's stack. The
 * flags they leave there let the fetch turn libcurl's general error codes into a stage, a status
 * and a text. A pooled client keeps handles, and with them open connections, between fetches.
 * Coroutines go through async_fetch, which moves the blocking call to the blocking pool.
 */
#include "net/http_client.hpp"

#include "core/text.hpp"
#include "platform/descriptors.hpp"
#include "runtime/blocking_pool.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <string_view>
#include <vector>

namespace nilvo::net {

namespace {

// Global setup must precede the first handle and must not run twice at once, so concurrent first
// fetches wait here for a single call.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

// Idle transfer handles of a pooled client; each keeps its connection cache.
class HandlePool {
 public:
  // Frees just the idle handles; one still held by a CurlHandle is not in the list, so the pool
  // must outlive every CurlHandle made from it.
  ~HandlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }
  // Hands out the handle given back last. The reset drops the options of the previous fetch, which
  // point to objects that no longer exist, but keeps live connections and the DNS cache. The
  // result is null if libcurl cannot create a handle.
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

 private:
  static constexpr std::size_t kMaxIdle = 32;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

// Holds a handle for one fetch and returns it on every exit path: to the pool if there is one,
// else to libcurl. h may be null and must be checked before use.
struct CurlHandle {
  explicit CurlHandle(HandlePool* pool) : pool(pool), h(pool ? pool->take() : curl_easy_init()) {}
  ~CurlHandle() {
    if (!h) return;
    if (pool) pool->give(h);
    else curl_easy_cleanup(h);
  }
  HandlePool* pool;
  CURL* h;
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // A failed append returns null and leaves the old list intact, so list is overwritten only on
    // success and the destructor still frees what was built.
    auto* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// What the callbacks collect during one exchange.
struct Exchange {
  // Limits the bytes collected in response.body; a body that goes to the sink is not counted
  // against it.
  std::size_t max_body = 0;
  bool too_large = false;
  const HttpClientOptions* options = nullptr;
  const HttpClientRequest* request = nullptr;
  bool source_failed = false;
  // Set when the watch ends the transfer, so that fetch can tell this from other failures.
  bool watch_stopped = false;
  bool answer_began = false;  // the header block of a final (non-1xx) answer has ended
  // Status from the latest status line, interim answers included; on_body needs it before the
  // transfer has ended.
  long pending_status = 0;
  HttpClientResponse response;
};

// Blanks around a header line or field: spaces and tabs, and the line's CR LF.
std::string_view trim(std::string_view s) { return core::trim(s, " \t\r\n"); }

// Receives one header line per call, with the status line and the closing blank line among them.
// Redirects and 1xx answers bring several header blocks in one transfer, and the last one's fields
// remain.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: the headers collected so far belonged to an earlier answer.
    ex->response.headers.clear();
    auto sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 206 Partial Content" and "HTTP/2
    // 206" both give 206. A line without a space gives 0.
    ex->pending_status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return line.size();
  }
  auto t = trim(line);
  if (t.empty()) {
    if (ex->pending_status >= 200) ex->answer_began = true;
    return line.size();
  }
  // Splits at the first colon, so "Location: /a:b" keeps "/a:b" as its value. A line without a
  // colon is skipped.
  auto colon = t.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.emplace_back(std::string(trim(t.substr(0, colon))), std::string(trim(t.substr(colon + 1))));
  }
  return line.size();
}

// The receive buffer of a transfer whose body goes to a sink.
constexpr long kStreamedBodyBuffer = 512L * 1024;

// Only a 2xx body reaches the sink. Any other body is collected in the response even when a sink
// is set, so an error text does not end up in a download. Returning fewer bytes than were offered
// makes libcurl abort.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  if (ex->options->body_sink && ex->pending_status >= 200 && ex->pending_status < 300) {
    if (!ex->options->body_sink(ex->pending_status, ex->response.headers, std::string_view(data, n))) return 0;
    return n;
  }
  // Checked before appending, so the stored body never passes the cap: with a cap of 100 and 90
  // bytes held, a piece of 10 fits and a piece of 11 is refused whole.
  if (ex->response.body.size() + n > ex->max_body) {
    ex->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  ex->response.body.append(data, n);
  return n;
}

// A source result without a value aborts the upload, while a value of 0 tells libcurl that the
// body has ended.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  auto n = ex->request->body_source(buffer, size * count);
  if (!n) {
    ex->source_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// libcurl rewinds the body this way when it has to send it again, for instance after a redirect.
// Negative offsets are refused before the cast, which would turn -1 into a huge position.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return ex->request->body_seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// libcurl calls this about once a second even when no bytes move, so the watch can also stop a
// stalled transfer. Counts are raised to at least 0 before the unsigned cast.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  const HttpClientOptions::Transfer state{static_cast<std::uint64_t>(std::max<curl_off_t>(dlnow, 0)),
                                          static_cast<std::uint64_t>(std::max<curl_off_t>(ulnow, 0)), ex->answer_began};
  if (ex->options->watch(state)) return 0;
  ex->watch_stopped = true;
  return 1;  // aborts the transfer with CURLE_ABORTED_BY_CALLBACK
}

std::string version_text(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    default: return "";
  }
}

// A CR or LF inside a method or field would end its line early and let the rest be sent as further
// header lines.
bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The lower bound is 1 because libcurl reads a timeout of 0 as "use the default", which for the
// whole transfer means no limit. The upper bound fits a 32-bit long: 30 days, 2592000000 ms,
// becomes 2147483647.
long clamp_ms(std::chrono::milliseconds ms) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 1, 0x7fffffff));
}

// Keeps no state between fetches but the pool, which has its own lock; concurrent fetches each
// work on their own handle and Exchange.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(bool pooled) : pool_(pooled ? std::make_unique<HandlePool>() : nullptr) {}

  std::expected<HttpClientResponse, HttpClientError> fetch(const HttpClientRequest& req,
                                                           const HttpClientOptions& opt) override {
    using Stage = HttpClientError::Stage;
    auto fail = [](Stage stage, std::string text) {
      return std::unexpected(HttpClientError{stage, std::move(text)});
    };
    // Must come before the CurlHandle, whose constructor may already create a handle.
    curl_init_once();
    CurlHandle curl(pool_.get());
    if (!curl.h) return fail(Stage::Request, "cannot create a transfer handle");
    if (has_line_break(req.method) || req.method.empty()) return fail(Stage::Request, "invalid request method");

    // libcurl keeps a pointer to this list and does not copy it, so the list has to live until the
    // transfer is over.
    HeaderList headers;
    for (const auto& [name, value] : req.headers) {
      if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos)
        return fail(Stage::Request, "invalid request header");
      if (!headers.add(name + ": " + value)) return fail(Stage::Request, "out of memory");
    }
    HeaderList resolve;
    for (const auto& r : opt.resolve) {
      if (has_line_break(r) || !resolve.add(r)) return fail(Stage::Request, "invalid resolve entry");
    }

    // An empty Expect line removes the "Expect: 100-continue" that libcurl may add to uploads, and
    // with it the wait for the server's interim answer.
    if (req.body_source && !headers.add("Expect:")) return fail(Stage::Request, "out of memory");
    Exchange ex;
    ex.max_body = opt.max_body;
    ex.options = &opt;
    ex.request = &req;
    // Starts out empty so that, after a failure, a filled buffer means libcurl wrote a specific
    // message; otherwise its general text for the code is used.
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.h;
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for timeouts, which does not work in a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl opens its sockets without close-on-exec.
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, +[](void*, curl_socket_t fd, curlsocktype) -> int {
      (void)platform::close_on_exec(fd);
      return CURL_SOCKOPT_OK;
    });
    // Other schemes libcurl may support, such as file, are refused for the first URL and for
    // redirect targets alike.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opt.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, opt.max_redirects);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(opt.timeout));
    // Connecting may not be allowed longer than the whole transfer: 30 s to connect with a 10 s
    // timeout becomes 10 s.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(std::min(opt.connect_timeout, opt.timeout)));
    // A HEAD reply has no body: its Content-Length (the object's size) is no reason to refuse it.
    if (!opt.body_sink && req.method != "HEAD")
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opt.max_body));
    // CURL_HTTP_VERSION_2TLS asks for HTTP/2 on https and stays with HTTP/1.1 on plain http. For
    // any other choice libcurl's default applies.
    if (opt.version == HttpClientOptions::Version::Http1Only)
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    else if (opt.version == HttpClientOptions::Version::Http2)
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (opt.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, opt.ca_file->c_str());
    if (opt.interface_name) curl_easy_setopt(h, CURLOPT_INTERFACE, opt.interface_name->c_str());
    if (resolve.list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.list);
    if (headers.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    // A body streamed to its sink (a download to disk) is read in large pieces: the library's
    // 16 KiB default costs a read, a callback and a write per 16 KiB, which holds a download over
    // a fast link well below what the link and the disk can do.
    if (opt.body_sink) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kStreamedBodyBuffer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    // libcurl leaves the progress callback uncalled until NOPROGRESS is set to 0.
    if (opt.watch) {
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    // A body source takes precedence over req.body and over the handling by method below.
    if (req.body_source) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_length));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &ex);
      if (req.body_seek) {
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
      }
      // UPLOAD makes the request a PUT, so any other method name has to be set over it.
      if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "HEAD") {
      // NOBODY tells libcurl not to wait for a body; merely renaming a GET to HEAD would leave it
      // waiting for the announced length.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET" || req.body) {
      if (req.body) {
        // The explicit size lets the body contain zero bytes. POSTFIELDS is not copied, so
        // req.body must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
      } else if (req.method == "POST") {
        // Without fields libcurl would send a POST without a body as a GET.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      }
      // Renames the request without changing how it is sent: a DELETE without a body goes out like
      // a GET, one with a body like a POST.
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      Stage stage = ex.answer_began ? Stage::Body : Stage::Request;
      // The answer that began carries its status, for the callers that judge an error reply by it.
      const long began = ex.answer_began ? ex.pending_status : 0;
      auto cut_short = [&](std::string text, bool stopped = false) {
        return std::unexpected(HttpClientError{stage, std::move(text), stopped, began});
      };
      // Two checks lead here: libcurl's own against the declared length, and on_body's count for
      // bodies whose length was not declared. The stage is Body in both cases, even if no header
      // block has been completed.
      if (ex.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        stage = Stage::Body;
        return cut_short(fmt::format("response body exceeds {} bytes", opt.max_body));
      }
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      if (ex.watch_stopped) return cut_short("stopped by the transfer watch", true);
      return cut_short(std::move(text));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ex.response.status = status;
    long version = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    ex.response.version = version_text(version);
    return std::move(ex.response);
  }

 private:
  // Null for a client without pooling, whose fetches each create and destroy a handle and so open
  // a new connection.
  std::unique_ptr<HandlePool> pool_;
};

}  // namespace

std::shared_ptr<HttpClient> make_curl_http_client() {
  return std::make_shared<CurlHttpClient>(false);
}

std::shared_ptr<HttpClient> make_pooled_curl_http_client() {
  return std::make_shared<CurlHttpClient>(true);
}

// The job owns the client, request and options, because fetch takes the latter two by reference
// and libcurl keeps pointers into them while the transfer runs on the pool's thread.
boost::asio::awaitable<std::expected<HttpClientResponse, HttpClientError>> async_fetch(
    std::shared_ptr<HttpClient> client, HttpClientRequest request, HttpClientOptions options) {
  // Named: GCC 12 destroys temporaries inside a co_await operand twice.
  auto job = [client = std::move(client), request = std::move(request), options = std::move(options)] {
    return client->fetch(request, options);
  };
  auto running = runtime::run_blocking(std::move(job));
  co_return co_await std::move(running);
}

}  // namespace nilvo::net
