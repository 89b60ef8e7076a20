// Awaitable forms of the blocking hash work of core/integrity.hpp, run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/integrity.hpp"

namespace nilvo::core {

// root_hash_task on the blocking pool. `source` (may be null) and `table` must stay alive
// until the awaitable completes; the caller's coroutine resumes on its own executor.
boost::asio::awaitable<std::expected<Hash32, std::string>> root_hash_task_async(
    ChunkSource* source, std::vector<std::uint64_t> recompute, CvTable& table);

}  // namespace nilvo::core
