#pragma once
// One connect attempt of the storage state (s3/storage_state.hpp) from start to end: the attempt
// begins (a newer generation, the open connection dropped), the opening runs on the blocking
// pool as a task of its own that a cancel, a disconnect or a newer connect stops at once (its
// late outcome is dropped), and the outcome is recorded while the generation is still its own.

#include "s3/storage_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace nilvo::s3 {

// Opens the saved profile: its record, the front end's own checks, its secret, the connection
// and its first request. Blocking.
using OpenConnection = std::function<std::expected<StorageConnection, std::string>()>;

// The attempt for `id`. Stopped or overtaken: superseded. A fault inside the opening fails the
// attempt with "task: <what>".
boost::asio::awaitable<ConnectOutcome> connect_storage(std::shared_ptr<StorageState> state, std::string id,
                                                       OpenConnection open);

}  // namespace nilvo::s3
