// The I/O error of file and stream operations: a category and a text.
//
// Categories follow what callers need to tell apart: an input that ended early
// (`UnexpectedEof`), a write that made no progress (`WriteZero`), failures of our own with a
// fixed text (`Other`), and errors reported by the operating system (`Os`, with its errno).
#pragma once

#include <cerrno>
#include <string>
#include <utility>

namespace nilvo::core {

struct IoError {
  enum class Kind { UnexpectedEof, WriteZero, Other, Os };

  Kind kind = Kind::Other;
  int os_code = 0;  // errno when kind == Os
  std::string text;

  static IoError unexpected_eof(std::string text) {
    return {Kind::UnexpectedEof, 0, std::move(text)};
  }
  static IoError write_zero(std::string text) { return {Kind::WriteZero, 0, std::move(text)}; }
  static IoError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }
  // "<strerror text> (os error <n>)".
  static IoError from_errno(int code);
  static IoError last_os_error() { return from_errno(errno); }

  const std::string& message() const { return text; }
};

}  // namespace nilvo::core
