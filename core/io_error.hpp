// The I/O error of file and stream operations: a category and a text.
//
// Categories follow what callers need to tell apart: an input that ended early
// (`UnexpectedEof`: a stream ended inside a frame, header or number), a write that made no
// progress (`WriteZero`), failures of our own with a fixed text (`Other`: framing and protocol
// failures too), and errors reported by the operating system or the TLS library (`Os`, with its
// code). Texts travel upward unchanged; callers add their own prefix where their layer asks for
// one.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace nilvo::core {

enum class IoErrorKind : std::uint8_t {
  UnexpectedEof,  // the input ended early
  WriteZero,      // a write accepted zero bytes
  Other,          // our own failure with a fixed text
  Os,             // the operating system's (or TLS library's) own code
};

struct IoError {
  using Kind = IoErrorKind;

  Kind kind = Kind::Other;
  std::error_code code;  // set when kind == Os
  std::string text;

  // "early eof"
  static IoError early_eof() { return unexpected_eof("early eof"); }
  static IoError unexpected_eof(std::string text) {
    return {Kind::UnexpectedEof, {}, std::move(text)};
  }
  // "write zero"
  static IoError write_zero() { return write_zero("write zero"); }
  static IoError write_zero(std::string text) { return {Kind::WriteZero, {}, std::move(text)}; }
  static IoError other(std::string text) { return {Kind::Other, {}, std::move(text)}; }
  // "<strerror text> (os error <n>)".
  static IoError from_errno(int code);
  static IoError last_os_error() { return from_errno(errno); }
  // An errno value reads as from_errno; other codes read as their category's message.
  static IoError from_code(std::error_code ec);

  const std::string& message() const { return text; }
  bool is_early_eof() const { return kind == Kind::UnexpectedEof; }
  // The errno value of an operating-system error, else 0.
  int os_code() const { return code.category() == std::system_category() ? code.value() : 0; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace nilvo::core
