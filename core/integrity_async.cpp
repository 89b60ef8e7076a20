/*
 * Hands root_hash_task to the blocking pool; the index list moves into the closure, while `source`
 * and `table` are only referred to.
 */
#include "core/integrity_async.hpp"

#include "runtime/blocking_pool.hpp"

namespace nilvo::core {

boost::asio::awaitable<std::expected<Hash32, std::string>> root_hash_task_async(
    ChunkSource* source, std::vector<std::uint64_t> recompute, CvTable& table) {
  co_return co_await runtime::run_blocking(
      [source, recompute = std::move(recompute), &table] {
        return root_hash_task(source, recompute, table);
      });
}

}  // namespace nilvo::core
