#pragma once
// A pool of PostgreSQL connections shared by the hub's services (session history, tags, hosted
// storage, admin API).
//
//   auto pool = pg::Pool::create(url);                 // parses only; connects nothing yet
//   auto conn = co_await (*pool)->acquire();           // std::expected<pg::Conn, std::string>
//   auto rows = co_await conn->query("SELECT ... WHERE id = $1", {pg::int8(id)});
//
// - At most `max_connections` (16) connections; an acquire waits for a free one at most
//   `acquire_timeout`. Connections are opened lazily, when an acquire finds no idle one.
// - Every libpq call runs on the blocking pool (runtime::run_blocking); the runtime's threads
//   never wait on the database.
// - Statements take bound parameters only (PQexecParams). The one exception, `run_script`,
//   sends a fixed text of several statements (a schema) and takes no outside input.
// - A connection that broke (server restart, network loss) is closed when its holder drops it;
//   an idle connection is checked before it is handed out, and a dead one is replaced by a new
//   connection, so the pool recovers by itself once the server is back.
// - Error texts are libpq's, on one line, with the connection text's password blanked out.

#include "pg/conninfo.hpp"
#include "pg/params.hpp"
#include "pg/result.hpp"

#include "runtime/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;

namespace nilvo::pg {

struct PoolOptions {
  std::size_t max_connections = 16;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
};

namespace detail {
struct PoolState;
}

// One connection taken from the pool; goes back (or, when broken, is closed) when dropped.
// Used by one coroutine at a time.
class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // One statement with bound parameters ($1, $2, ...).
  boost::asio::awaitable<std::expected<Result, std::string>> query(std::string sql,
                                                                  std::vector<Param> params = {});
  // A fixed text of one or more statements, sent as one simple-query request. Never build
  // `script` from outside input: it takes no parameters.
  boost::asio::awaitable<std::expected<void, std::string>> run_script(std::string script);

  // True once the connection failed at the connection level; it will not be reused.
  bool broken() const;

 private:
  friend class Pool;
  Conn(std::shared_ptr<detail::PoolState> pool, pg_conn* conn, runtime::Semaphore::Permit permit);
  void release();

  std::shared_ptr<detail::PoolState> pool_;
  pg_conn* conn_ = nullptr;
  runtime::Semaphore::Permit permit_;
};

class Pool {
 public:
  // Parses the connection text (URL or key=value pairs); no connection is made yet.
  static std::expected<std::shared_ptr<Pool>, std::string> create(std::string_view conninfo,
                                                                  PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection: an idle one that is still alive, or a new one. Errors: libpq's connection
  // failure text, or "timed out waiting for a free connection".
  boost::asio::awaitable<std::expected<Conn, std::string>> acquire();

  // The server, without the password ("user@host:port/db").
  std::string describe() const;
  std::size_t idle_count() const;
  // Connections open now (idle and handed out).
  std::size_t open_count() const;
  const PoolOptions& options() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> state);
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace nilvo::pg
