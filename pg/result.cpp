#include "pg/result.hpp"

#include <libpq-fe.h>

#include <charconv>

namespace nilvo::pg {

Result::Result(pg_result* res) : res_(res, [](pg_result* r) { PQclear(r); }) {}

int Result::rows() const { return res_ ? PQntuples(res_.get()) : 0; }
int Result::columns() const { return res_ ? PQnfields(res_.get()) : 0; }

bool Result::is_null(int row, int col) const {
  return !res_ || PQgetisnull(res_.get(), row, col) != 0;
}

std::string_view Result::text(int row, int col) const {
  if (is_null(row, col)) return {};
  return {PQgetvalue(res_.get(), row, col),
          static_cast<std::size_t>(PQgetlength(res_.get(), row, col))};
}

std::optional<std::string> Result::opt_text(int row, int col) const {
  if (is_null(row, col)) return std::nullopt;
  return std::string(text(row, col));
}

std::optional<std::int64_t> Result::int8(int row, int col) const {
  if (is_null(row, col)) return std::nullopt;
  auto t = text(row, col);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::uint64_t Result::affected_rows() const {
  if (!res_) return 0;
  std::string_view t = PQcmdTuples(res_.get());
  std::uint64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

}  // namespace nilvo::pg
