#include "core/io_error.hpp"

#include <system_error>

namespace nilvo::core {

IoError IoError::from_errno(int code) {
  return {Kind::Os, code,
          std::system_category().message(code) + " (os error " + std::to_string(code) + ")"};
}

}  // namespace nilvo::core
