#pragma once
// The I/O error of stream and file operations: a category and a text.
//
// Categories: unexpected end of stream, write zero, other (our own framing and protocol
// failures, with a fixed text) and the operating system's own code. Texts travel upward
// unchanged; callers add their own prefix where their layer asks for one.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include "core/io_error.hpp"

namespace nilvo::transport {

enum class IoErrorKind : std::uint8_t {
  UnexpectedEof,  // the stream ended inside a frame, header or number
  WriteZero,      // the stream accepted zero bytes of a write
  Other,          // our own failure with a fixed text
  Os,             // the operating system's (or TLS library's) own code
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::error_code code;  // set for IoErrorKind::Os
  std::string text;

  // "early eof"
  static IoError early_eof() { return {IoErrorKind::UnexpectedEof, {}, "early eof"}; }
  static IoError unexpected_eof(std::string text) {
    return {IoErrorKind::UnexpectedEof, {}, std::move(text)};
  }
  // "write zero"
  static IoError write_zero() { return {IoErrorKind::WriteZero, {}, "write zero"}; }
  static IoError other(std::string text) { return {IoErrorKind::Other, {}, std::move(text)}; }
  // The system's own code. An errno value reads "<strerror text> (os error <n>)", as in core's
  // file layer; other codes read as their category's message.
  static IoError from_errno(int err) { return from_core(core::IoError::from_errno(err)); }
  static IoError from_code(std::error_code ec) {
    if (ec.category() == std::system_category()) return from_errno(ec.value());
    return {IoErrorKind::Os, ec, ec.message()};
  }

  // The same error as core's file layer reports it.
  static IoError from_core(const core::IoError& e) {
    switch (e.kind) {
      case core::IoError::Kind::UnexpectedEof: return unexpected_eof(e.text);
      case core::IoError::Kind::WriteZero: return {IoErrorKind::WriteZero, {}, e.text};
      case core::IoError::Kind::Other: return other(e.text);
      case core::IoError::Kind::Os: break;
    }
    return {IoErrorKind::Os, std::error_code(e.os_code, std::system_category()), e.text};
  }

  const std::string& message() const { return text; }
  bool is_early_eof() const { return kind == IoErrorKind::UnexpectedEof; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace nilvo::transport
