#include "pg/pool.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/events.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <mutex>

namespace nilvo::pg {

namespace detail {

struct PoolState {
  ConnSettings settings;
  PoolOptions options;
  runtime::Semaphore slots;
  std::mutex mutex;
  std::vector<pg_conn*> idle;  // under mutex
  std::atomic<std::size_t> open{0};

  PoolState(ConnSettings s, PoolOptions o)
      : settings(std::move(s)), options(o), slots(o.max_connections) {}
  ~PoolState() {
    for (auto* c : idle) PQfinish(c);
  }

  void close(pg_conn* c) {
    PQfinish(c);
    open.fetch_sub(1);
  }
  std::string error_of(pg_conn* c) const {
    std::string t = settings.scrub(c ? PQerrorMessage(c) : "out of memory");
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t.empty() ? std::string("connection failed") : t;
  }
};

}  // namespace detail

namespace {

// An idle connection is fit for reuse when libpq sees it healthy, outside any transaction, and
// the server has sent nothing since (an idle session only hears from the server when it is
// being shut down or the connection is gone).
bool still_alive(pg_conn* c) {
  if (PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) != PQTRANS_IDLE) return false;
  pollfd p{PQsocket(c), POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

std::string result_error(const detail::PoolState& st, pg_conn* c, PGresult* r) {
  std::string t;
  if (r) {
    if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) t = primary;
    else t = PQresultErrorMessage(r);
  }
  if (t.empty()) t = PQerrorMessage(c);
  t = st.settings.scrub(t);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t.empty() ? std::string("query failed") : t;
}

// The server's notices, instead of libpq's default of printing them to standard error: a
// WARNING becomes a warning event; milder ones ("relation ... already exists, skipping" from an
// idempotent schema script at every start, and the like) are dropped.
void receive_notice(void*, const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr || std::string_view(severity) != "WARNING") return;
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string text = std::string("pg: WARNING: ") + (primary ? primary : PQresultErrorMessage(r));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  runtime::emit("pg", runtime::EventLevel::warning, std::move(text));
}

}  // namespace

// --- Conn ----------------------------------------------------------------------------------

Conn::Conn(std::shared_ptr<detail::PoolState> pool, pg_conn* conn, runtime::Semaphore::Permit permit)
    : pool_(std::move(pool)), conn_(conn), permit_(std::move(permit)) {}

Conn::Conn(Conn&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::exchange(other.conn_, nullptr)),
      permit_(std::move(other.permit_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::exchange(other.conn_, nullptr);
    permit_ = std::move(other.permit_);
  }
  return *this;
}

Conn::~Conn() { release(); }

void Conn::release() {
  if (conn_) {
    if (still_alive(conn_)) {
      std::lock_guard lock(pool_->mutex);
      pool_->idle.push_back(conn_);
    } else {
      pool_->close(conn_);
    }
    conn_ = nullptr;
  }
  permit_.release();  // after the connection is back, so the next holder finds it
  pool_.reset();
}

bool Conn::broken() const { return !conn_ || PQstatus(conn_) != CONNECTION_OK; }

boost::asio::awaitable<std::expected<Result, std::string>> Conn::query(std::string sql,
                                                                      std::vector<Param> params) {
  if (!conn_) co_return std::unexpected(std::string("connection already released"));
  auto* c = conn_;
  auto* st = pool_.get();
  // Jobs are named: GCC 12 destroys temporaries inside a co_await operand twice.
  auto job = [c, st, sql = std::move(sql), params = std::move(params)]()
          -> std::expected<Result, std::string> {
        std::vector<Oid> types;
        std::vector<const char*> values;
        types.reserve(params.size());
        values.reserve(params.size());
        for (auto& p : params) {
          types.push_back(p.type);
          values.push_back(p.value ? p.value->c_str() : nullptr);
        }
        PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(params.size()), types.data(),
                                   values.data(), nullptr, nullptr, 0);
        auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Result(r);
        auto err = result_error(*st, c, r);
        PQclear(r);
        return std::unexpected(std::move(err));
      };
  co_return co_await runtime::run_blocking(std::move(job));
}

boost::asio::awaitable<std::expected<void, std::string>> Conn::run_script(std::string script) {
  if (!conn_) co_return std::unexpected(std::string("connection already released"));
  auto* c = conn_;
  auto* st = pool_.get();
  auto job = [c, st, script = std::move(script)]() -> std::expected<void, std::string> {
        PGresult* r = PQexec(c, script.c_str());
        auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ||
            status == PGRES_EMPTY_QUERY) {
          PQclear(r);
          return {};
        }
        auto err = result_error(*st, c, r);
        PQclear(r);
        return std::unexpected(std::move(err));
      };
  co_return co_await runtime::run_blocking(std::move(job));
}

// --- Pool ----------------------------------------------------------------------------------

Pool::Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
Pool::~Pool() = default;

std::expected<std::shared_ptr<Pool>, std::string> Pool::create(std::string_view conninfo,
                                                               PoolOptions options) {
  if (options.max_connections == 0) options.max_connections = 1;
  auto settings = ConnSettings::parse(conninfo);
  if (!settings) return std::unexpected(settings.error());
  return std::shared_ptr<Pool>(
      new Pool(std::make_shared<detail::PoolState>(std::move(*settings), options)));
}

boost::asio::awaitable<std::expected<Conn, std::string>> Pool::acquire() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto st = state_;
  std::optional<runtime::Semaphore::Permit> permit;
  if (auto p = st->slots.try_acquire()) {
    permit.emplace(std::move(*p));
  } else {
    runtime::Timer timer(co_await boost::asio::this_coro::executor,
                                    st->options.acquire_timeout);
    // Named: GCC 12 destroys temporaries inside a co_await operand twice.
    auto first = st->slots.acquire() || timer.async_wait(boost::asio::use_awaitable);
    auto won = co_await std::move(first);
    if (won.index() == 1) {
      co_return std::unexpected(std::string("timed out waiting for a free connection"));
    }
    auto& got = std::get<0>(won);
    if (!got) co_return std::unexpected(std::string("pool is closed"));
    permit.emplace(std::move(*got));
  }

  // An idle connection that is still alive; dead ones are closed on the way.
  std::vector<pg_conn*> dead;
  pg_conn* conn = nullptr;
  {
    std::lock_guard lock(st->mutex);
    while (!st->idle.empty()) {
      auto* c = st->idle.back();
      st->idle.pop_back();
      if (still_alive(c)) {
        conn = c;
        break;
      }
      dead.push_back(c);
    }
  }
  if (!dead.empty()) {
    auto close_dead = [st, dead] {
      for (auto* c : dead) st->close(c);
    };
    co_await runtime::run_blocking(std::move(close_dead));
  }
  if (conn) {
    Conn out(st, conn, std::move(*permit));
    co_return out;
  }

  // Owned until the Conn takes it: a caller that is gone when the connect ends (its runtime
  // shut down meanwhile) closes the new connection instead of leaking it.
  struct Finish {
    void operator()(pg_conn* c) const { PQfinish(c); }
  };
  using Opened = std::unique_ptr<pg_conn, Finish>;
  auto connect = [st]() -> std::expected<Opened, std::string> {
    std::vector<const char*> keys, values;
    for (auto& [k, v] : st->settings.options()) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    pg_conn* c = PQconnectdbParams(keys.data(), values.data(), 0);
    if (c && PQstatus(c) == CONNECTION_OK) {
      PQsetNoticeReceiver(c, &receive_notice, nullptr);
      return Opened(c);
    }
    auto err = st->error_of(c);
    PQfinish(c);
    return std::unexpected(std::move(err));
  };
  auto opened = co_await runtime::run_blocking(std::move(connect));
  if (!opened) co_return std::unexpected(opened.error());
  st->open.fetch_add(1);
  Conn out(st, opened->release(), std::move(*permit));
  co_return out;
}

std::string Pool::describe() const { return state_->settings.describe(); }

std::size_t Pool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

std::size_t Pool::open_count() const { return state_->open.load(); }

const PoolOptions& Pool::options() const { return state_->options; }

}  // namespace nilvo::pg
