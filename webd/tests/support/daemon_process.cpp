#include "daemon_process.hpp"

#include "core/atomic_file.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nilvo::webd::testing {

namespace fs = std::filesystem;

std::string nilvod_path() {
#ifdef NILVOD_PATH
  return NILVOD_PATH;
#else
  return "nilvod";
#endif
}

DaemonProcess::DaemonProcess(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_texts;
  for (auto& [k, v] : vars) env_texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_texts) envp.push_back(s.data());
  envp.push_back(nullptr);

  args.insert(args.begin(), nilvod_path());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The daemon starts with the standard descriptors only, as from a terminal: what the test
  // runner left open is not the daemon's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
  if (rc != 0) pid_ = -1;
  reader_ = std::thread([this, fd = fds[0]] { read_loop(fd); });
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
  for (const auto& l : lines_) {
    EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
    EXPECT_EQ(l.find("runtime error:"), std::string::npos) << l;
  }
}

void DaemonProcess::read_loop(int fd) {
  std::string partial;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> DaemonProcess::wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) {
        found = l;
        return true;
      }
    }
    return eof_;
  });
  return found;
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
      else status_ = 128 + WTERMSIG(st);
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void DaemonProcess::send_signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::vector<std::string> DaemonProcess::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::filesystem::path user_temp_in(const std::filesystem::path& runtime_dir) {
  return runtime_dir / ("nilvo-" + std::to_string(::geteuid()));
}

TempDir::TempDir() {
  auto made = core::make_private_temp_dir(fs::temp_directory_path(), "webd-e2e-");
  EXPECT_TRUE(made);
  if (made) path = *made;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

namespace {

std::pair<int, std::string> http_exchange(unsigned short port, boost::beast::http::verb method, const std::string& target,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const std::string& body) {
  auto answer = http_ask(port, method, target, headers, body);
  return {answer.status, std::move(answer.body)};
}

}  // namespace

HttpAnswer http_ask(unsigned short port, boost::beast::http::verb method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  try {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : headers) req.set(name, value);
    if (method != http::verb::get) {
      req.body() = body;
      req.prepare_payload();
    }
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    HttpAnswer out{static_cast<int>(res.result_int()), {}, res.body()};
    for (const auto& field : res) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers.emplace(name, std::string(field.value()));
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::pair<int, std::string> http_get(unsigned short port, const std::string& target,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
  return http_exchange(port, boost::beast::http::verb::get, target, headers, {});
}

std::pair<int, std::string> http_post(unsigned short port, const std::string& target,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& body) {
  return http_exchange(port, boost::beast::http::verb::post, target, headers, body);
}

unsigned short port_after(const std::string& line, const std::string& marker) {
  auto at = line.find(marker);
  if (at == std::string::npos) return 0;
  at = line.find("127.0.0.1:", at);
  if (at == std::string::npos) return 0;
  return static_cast<unsigned short>(std::strtoul(line.c_str() + at + 10, nullptr, 10));
}

Env isolated_env(const TempDir& t) {
  return {{"NILVO_CONFIG_ROOT", (t.path / "cfg").string()},
          {"HOME", (t.path / "home").string()},
          {"XDG_RUNTIME_DIR", (t.path / "run").string()},
          {"NILVO_KEYCHAIN_DIR", (t.path / "keys").string()},
          {"NILVO_BROWSER_CMD", "none"},
          {"NILVO_WEBD_TOKEN", std::nullopt},
          {"NILVO_WEBD_ALLOWED_HOSTS", std::nullopt},
          {"NILVO_REQUIRE_AUTH", std::nullopt},
          {"NILVO_WORKER_THREADS", "2"}};
}

std::string csrf_of(unsigned short port, const std::string& token) {
  auto [status, body] = http_get(port, "/api/csrf", {{"x-nilvo-token", token}});
  const auto at = body.find("\"csrf\":\"");
  if (status != 200 || at == std::string::npos) return {};
  return body.substr(at + 8, 64);
}

HttpAnswer upload_drop(unsigned short port, const std::string& token, const std::string& csrf,
                       const std::string& name, const std::string& bytes) {
  return http_ask(port, boost::beast::http::verb::post, "/api/host/upload?name=" + name,
                  {{"x-nilvo-token", token}, {"x-nilvo-csrf", csrf}, {"content-type", "application/octet-stream"}},
                  bytes);
}

std::uint64_t rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

void write_recorder_script(const fs::path& path, const fs::path& out) {
  {
    std::ofstream f(path);
    f << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" << out.string()
      << ".part'\nmv '" << out.string() << ".part' '" << out.string() << "'\n";
  }
  fs::permissions(path, fs::perms::owner_all);
}

DaemonEntry wait_entry(DaemonProcess& d, std::chrono::milliseconds timeout) {
  DaemonEntry s;
  // The token is in the file the daemon names (its lines hold no token), the port in the entry
  // point's line.
  const std::string published = "nilvod: local access token in ";
  auto file = d.wait_line(published, timeout);
  auto line = d.wait_line("nilvod: authorized entry point: ", timeout);
  if (!file || !line) return s;
  std::ifstream in(file->substr(published.size()), std::ios::binary);
  s.token.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  s.port = port_after(*line, "http://");
  if (s.token.empty() || s.port == 0) return DaemonEntry{};
  s.entry = "http://127.0.0.1:" + std::to_string(s.port) + "/?token=" + s.token;
  return s;
}

int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_head(int fd, std::chrono::milliseconds within) {
  const auto us = std::chrono::microseconds(within).count();
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find("\r\n\r\n") != std::string::npos) break;
  }
  return out;
}

}  // namespace nilvo::webd::testing
