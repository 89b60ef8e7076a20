#pragma once
// Runs nilvod as a real process for tests: its own configuration root and home, standard
// error collected line by line, ended (SIGKILL) when the fixture goes.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include <sys/types.h>

namespace nilvo::webd::testing {

std::string nilvod_path();

class DaemonProcess {
 public:
  // `env` is added to (and overrides) this process's environment; a value of nullopt unsets.
  DaemonProcess(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // The first line of standard error that starts with `prefix`, waiting up to `timeout`.
  std::optional<std::string> wait_line(const std::string& prefix,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The exit status, waiting up to `timeout` (128 + the signal when a signal ended it); nullopt
  // when still running.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<std::string> lines();
  pid_t pid() const { return pid_; }
  // Sends `sig` to the process (nothing when it has already been reaped).
  void send_signal(int sig);

 private:
  void read_loop(int fd);
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::optional<int> status_;
};

// The user's own temporary folder inside the runtime folder `runtime_dir` (XDG_RUNTIME_DIR),
// where the daemon keeps its staged uploads and the page it opens (core::user_temp_dir).
std::filesystem::path user_temp_in(const std::filesystem::path& runtime_dir);

// A folder of its own below the system temporary folder, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
};

// One HTTP/1.1 exchange on 127.0.0.1:port: status (0 when the exchange failed), the answer's
// fields (lower-case names, first value) and body. The Host header is 127.0.0.1:port unless
// `headers` names one.
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};
HttpAnswer http_ask(unsigned short port, boost::beast::http::verb method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {});

// One HTTP/1.1 GET on 127.0.0.1:port: status and body (status 0 when the exchange failed).
// The Host header is 127.0.0.1:port unless `headers` names one; each pair is set as given.
std::pair<int, std::string> http_get(unsigned short port, const std::string& target,
                                     const std::vector<std::pair<std::string, std::string>>& headers = {});

// The same for a POST of `body` (the content type is whatever `headers` says).
std::pair<int, std::string> http_post(unsigned short port, const std::string& target,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& body);

// The port of "…127.0.0.1:<port>…" after `marker` in `line`.
unsigned short port_after(const std::string& line, const std::string& marker);

using Env = std::map<std::string, std::optional<std::string>>;

// A user of this machine of its own below `t`: configuration root cfg/, home, runtime folder
// run/, keychain keys/; no browser, no fixed token or allowed hosts, two workers.
Env isolated_env(const TempDir& t);

// The daemon's CSRF token (GET /api/csrf with `token`); empty when it did not answer.
std::string csrf_of(unsigned short port, const std::string& token);

// POST /api/host/upload?name=<name> of `bytes` with the token and CSRF headers.
HttpAnswer upload_drop(unsigned short port, const std::string& token, const std::string& csrf,
                       const std::string& name, const std::string& bytes);

// The resident size of process `pid` in kB (VmRSS), 0 when it cannot be read.
std::uint64_t rss_kb(pid_t pid);

// The authorized entry point of a daemon on 127.0.0.1: the page's port (from the entry point's
// line), the session's token (from the token file the daemon names) and the entry URL with it;
// port 0 when the lines did not come or the file could not be read.
struct DaemonEntry {
  unsigned short port = 0;
  std::string token;
  std::string entry;
};
DaemonEntry wait_entry(DaemonProcess& d, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A plain TCP connection to 127.0.0.1:port, close-on-exec; -1 when it was refused.
int connect_loopback(unsigned short port);

// What the peer sends on `fd` within `within`, up to the end of an answer's head (or until it
// closes).
std::string read_head(int fd, std::chrono::milliseconds within);

// A script at `path` that writes its argument count and arguments, one a line, to `out`.
void write_recorder_script(const std::filesystem::path& path, const std::filesystem::path& out);

}  // namespace nilvo::webd::testing
