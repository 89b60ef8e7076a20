#pragma once
// A test program that doubles as a stand-in for a program the code under test starts (a
// browser, a dialog): started with NILVO_TEST_CHILD_REPORT naming a file, it writes there its
// arguments, the descriptors it holds and its blocked and ignored signals, and ends before its
// tests run. A test sets the variable, has its own program started (`self_path`), and reads the
// report.
//
//   static const bool kChild = nilvo::testkit::report_if_child();   // once, in the test file
//   ::setenv("NILVO_TEST_CHILD_REPORT", out.c_str(), 1);
//   start({testkit::self_path(), "--flag"});
//   auto report = testkit::read_child_report(out);                  // .args, .fds, .signals

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nilvo::testkit {

inline constexpr const char* kChildReportVar = "NILVO_TEST_CHILD_REPORT";

// The running program's own path.
inline std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The signals a process blocks and ignores: bit n - 1 for signal n.
struct SignalMasks {
  std::uint64_t blocked = 0;
  std::uint64_t ignored = 0;
};

// Reads the "SigBlk:" and "SigIgn:" lines of a /proc/<pid>/status text (other lines skipped).
inline SignalMasks signal_masks(std::istream& status) {
  SignalMasks masks;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) masks.blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigIgn:")) masks.ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  return masks;
}

// When started as a stand-in: writes "arg <word>" for each argument after the program and
// "fd <n> <target>" for each open descriptor (the listing's own left out), its status's
// "SigBlk:" and "SigIgn:" lines, then ends.
inline bool report_if_child() {
  const char* out = std::getenv(kChildReportVar);
  if (out == nullptr || *out == '\0') return false;
  std::string text;
  {
    std::ifstream cmdline("/proc/self/cmdline");  // closed before the descriptors are listed
    std::string word;
    bool first = true;
    while (std::getline(cmdline, word, '\0')) {
      if (!first) text += "arg " + word + "\n";
      first = false;
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || std::stoi(name) == own) continue;
      char target[4096];
      const auto n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
      text += "fd " + name + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
    }
    ::closedir(d);
  }
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) text += line + "\n";
  }
  const std::string part = std::string(out) + ".part";
  { std::ofstream(part) << text; }
  std::filesystem::rename(part, out);
  std::_Exit(0);
}

struct ChildReport {
  std::vector<std::string> args;
  std::map<int, std::string> fds;  // descriptor -> what it refers to
  SignalMasks signals;
};

// The report at `out`, waiting up to `timeout` for it; nothing when none came.
inline std::optional<ChildReport> read_child_report(const std::filesystem::path& out,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(out)) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ChildReport report;
  {
    std::ifstream f(out);
    report.signals = signal_masks(f);
  }
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("arg ")) report.args.push_back(line.substr(4));
    if (line.starts_with("fd ")) {
      const auto space = line.find(' ', 3);
      report.fds[std::stoi(line.substr(3, space - 3))] = space == std::string::npos ? "" : line.substr(space + 1);
    }
  }
  return report;
}

}  // namespace nilvo::testkit
