/*
 * Builds Os errors from codes: system-category codes go through from_errno and end in, say, "(os
 * error 2)"; others keep their category's bare message.
 */
#include "core/io_error.hpp"

namespace nilvo::core {

IoError IoError::from_errno(int code) {
  return {Kind::Os, std::error_code(code, std::system_category()),
          std::system_category().message(code) + " (os error " + std::to_string(code) + ")"};
}

IoError IoError::from_code(std::error_code ec) {
  if (ec.category() == std::system_category()) return from_errno(ec.value());
  return {Kind::Os, ec, ec.message()};
}

}  // namespace nilvo::core
