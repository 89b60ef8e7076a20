#include "cli/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace nilvo::cli {

namespace {

struct Console {
  std::mutex mutex;
  bool status_up = false;
  std::size_t status_width = 0;  // characters the status line covers
};

Console& console() {
  static Console c;
  return c;
}

void write(std::FILE* stream, std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

// Columns a text covers: its UTF-8 characters, the carriage returns left out.
std::size_t width_of(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 && c != '\r';
  return n;
}

// Before another text: the status line is cleared, unless the text replaces it itself ("\r")
// or ends it where it stands ("\n": the meter's last state stays on screen).
void end_status_locked(Console& c, std::string_view next) {
  if (!c.status_up) return;
  c.status_up = false;
  if (next.starts_with('\r') || next.starts_with('\n')) return;
  write(stderr, "\r" + std::string(c.status_width, ' ') + "\r");
}

}  // namespace

void print_stdout(std::string_view text) {
  auto& c = console();
  std::lock_guard lock(c.mutex);
  end_status_locked(c, text);
  write(stdout, text);
}

void print_stderr(std::string_view text) {
  auto& c = console();
  std::lock_guard lock(c.mutex);
  end_status_locked(c, text);
  write(stderr, text);
}

void draw_status_line(std::string_view text) {
  auto& c = console();
  std::lock_guard lock(c.mutex);
  write(stderr, text);
  c.status_up = true;
  c.status_width = width_of(text);
}

void clear_status_line() {
  auto& c = console();
  std::lock_guard lock(c.mutex);
  end_status_locked(c, {});
}

void end_status_line() {
  auto& c = console();
  std::lock_guard lock(c.mutex);
  if (!c.status_up) return;
  c.status_up = false;
  write(stderr, "\n");
}

}  // namespace nilvo::cli
