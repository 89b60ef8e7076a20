#pragma once
// The page the browser is opened on. The entry URL carries the access token, and a program's
// command line is readable by every user of the machine (/proc/<pid>/cmdline), so the browser
// is never handed that URL: it gets a page of ours instead, a 0600 file in the user's private
// runtime folder that forwards to the entry URL, as a file:// URL. The file goes once the
// browser has come to the entry URL (the token guard tells, `page_reached`), and at the latest
// when the daemon ends. A second start of the daemon on the same configuration root writes the
// running daemon's file (its path is in the running marker), so that the running daemon
// removes it as well.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace nilvo::webd {

// <runtime folder>/nilvod-<pid>-open.html
std::filesystem::path opener_page_path(const std::filesystem::path& runtime_dir, long pid);

// The page's text: it forwards at once, with a link for a browser that does not.
std::string opener_page_html(std::string_view url);

// Writes (replaces, 0600) `file` with the page that forwards to `url`. Blocking. The error is
// the system's text.
std::expected<void, std::string> write_opener_page(const std::filesystem::path& file, std::string_view url);

class OpenerPage {
 public:
  // Nothing is written yet.
  OpenerPage() = default;
  ~OpenerPage();
  OpenerPage(const OpenerPage&) = delete;
  OpenerPage& operator=(const OpenerPage&) = delete;

  // The file this daemon removes from now on (also when another start writes it).
  void adopt(const std::filesystem::path& file);
  // Writes the page at `file`, and adopts it. Blocking.
  std::expected<void, std::string> write(const std::filesystem::path& file, std::string_view url);
  // The browser has reached the entry URL: the file is removed, off the caller's thread (the
  // blocking pool). Any thread, any number of times.
  void page_reached();
  // Removes the file now (the daemon's end). Blocking.
  void remove();
  std::filesystem::path file() const;

 private:
  mutable std::mutex mu_;
  std::filesystem::path file_;
};

}  // namespace nilvo::webd
