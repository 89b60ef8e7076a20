/*
 * Runs one connect attempt as two nested tasks. connect_storage takes a generation, spawns
 * connect_integration and hands its abort to the shared state; connect_integration spawns the
 * blocking opening, waits for it and records the result under that generation. Either join coming
 * back without a value ends the attempt as superseded.
 */
#include "s3/storage_connect.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>

namespace nilvo::s3 {

namespace asio = boost::asio;

namespace {

using Opened = std::expected<StorageConnection, std::string>;

asio::awaitable<Opened> open_step(OpenConnection open) {
  auto opening = runtime::run_blocking([open = std::move(open)]() -> Opened {
    // An exception becomes an ordinary failed opening here, so record_connect keeps its text as
    // the last error.
    try {
      return open();
    } catch (const std::exception& e) {
      return std::unexpected(std::string("task: ") + e.what());
    }
  });
  co_return co_await std::move(opening);
}

// The blocking work cannot be interrupted: it runs as a task of its own, and an abort of this
// one ends the wait for it at once (its late outcome is dropped).
asio::awaitable<ConnectOutcome> connect_integration(std::shared_ptr<StorageState> state, std::string id,
                                                    std::uint64_t generation, OpenConnection open) {
  auto ex = co_await asio::this_coro::executor;
  auto inner = runtime::spawn(ex, open_step(std::move(open)));
  auto joining = inner.join();
  auto joined = co_await std::move(joining);
  if (!joined) co_return ConnectOutcome{ConnectEnd::superseded, {}};
  co_return record_connect(*state, id, generation, std::move(*joined));
}

}  // namespace

asio::awaitable<ConnectOutcome> connect_storage(std::shared_ptr<StorageState> state, std::string id,
                                                OpenConnection open) {
  const std::uint64_t generation = begin_connect(*state, id);
  auto ex = co_await asio::this_coro::executor;
  auto task = std::make_shared<runtime::Task<ConnectOutcome>>(
      runtime::spawn(ex, connect_integration(state, id, generation, std::move(open))));
  // The task is already running at this point. If a newer attempt has come in between, the handle
  // is dropped and record_connect finds the generation overtaken.
  attach_connect_abort(*state, generation, [task] { task->abort(); });
  runtime::JoinResult<ConnectOutcome> joined = std::unexpected(runtime::JoinError::aborted);
  try {
    auto joining = task->join();
    joined = co_await std::move(joining);
  } catch (const std::exception& e) {
    // This failure goes to the caller without passing through record_connect.
    co_return ConnectOutcome{ConnectEnd::failed, std::string("task: ") + e.what()};
  }
  if (!joined) co_return ConnectOutcome{ConnectEnd::superseded, {}};
  co_return std::move(*joined);
}

}  // namespace nilvo::s3
