/*
 * Builds a small HTML page that forwards to a given URL, writes it to disk and deletes it again.
 * OpenerPage keeps one path under a mutex: adopt and write set it, while page_reached, remove and
 * the destructor delete the file it names at that moment. The path is never cleared, so several
 * removals may target the same file.
 */
#include "webd/shell/opener_page.hpp"

#include "core/atomic_file.hpp"
#include "runtime/blocking_pool.hpp"

#include <system_error>

namespace nilvo::webd {

namespace fs = std::filesystem;

fs::path opener_page_path(const fs::path& runtime_dir, long pid) {
  return runtime_dir / ("nilvod-" + std::to_string(pid) + "-open.html");
}

// The URL lands inside two quoted attributes, so markup characters become entities: a&b"c turns
// into a&amp;b&quot;c and cannot end the attribute early.
std::string opener_page_html(std::string_view url) {
  std::string escaped;
  for (char c : url) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
         escaped + "\"><title>nilvo</title></head><body><p>Opening nilvo\xE2\x80\xA6 <a href=\"" + escaped +
         "\">Open the page</a> if it does not open by itself.</p></body></html>\n";
}

std::expected<void, std::string> write_opener_page(const fs::path& file, std::string_view url) {
  auto written = core::write_file_atomic(file, opener_page_html(url), {.mode = 0600, .sync = false});
  if (!written) return std::unexpected(written.error().code.message());
  return {};
}

OpenerPage::~OpenerPage() { remove(); }

void OpenerPage::adopt(const fs::path& file) {
  std::lock_guard lock(mu_);
  file_ = file;
}

std::expected<void, std::string> OpenerPage::write(const fs::path& file, std::string_view url) {
  // Adopted before the write, so the path is known for removal even when writing fails.
  adopt(file);
  return write_opener_page(file, url);
}

void OpenerPage::page_reached() {
  auto file = this->file();
  if (file.empty()) return;
  (void)runtime::BlockingPool::global().submit([file = std::move(file)] {
    // The job owns a copy of the path and touches no member, so it may outlive the object. With an
    // error code, an already missing file does not throw.
    std::error_code ec;
    fs::remove(file, ec);
  });
}

void OpenerPage::remove() {
  auto file = this->file();
  if (file.empty()) return;
  std::error_code ec;
  fs::remove(file, ec);
}

fs::path OpenerPage::file() const {
  std::lock_guard lock(mu_);
  return file_;
}

}  // namespace nilvo::webd
