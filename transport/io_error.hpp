#pragma once
// The I/O error of stream and file operations: core's one IoError, named here for transport's
// users.

#include "core/io_error.hpp"

namespace nilvo::transport {

using core::IoError;
using core::IoErrorKind;
using core::IoResult;

}  // namespace nilvo::transport
