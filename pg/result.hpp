#pragma once
// The rows of one statement's result, in text form. Copies share the same result.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pg_result;

namespace nilvo::pg {

class Result {
 public:
  Result() = default;
  // Takes ownership of `res` (freed with the last copy).
  explicit Result(pg_result* res);

  int rows() const;
  int columns() const;
  bool is_null(int row, int col) const;
  // The value's text ("" for NULL).
  std::string_view text(int row, int col) const;
  std::optional<std::string> opt_text(int row, int col) const;
  // The value read as a signed integer; nullopt for NULL or a value that is not one.
  std::optional<std::int64_t> int8(int row, int col) const;
  // Rows touched by an INSERT, UPDATE or DELETE (0 for other statements).
  std::uint64_t affected_rows() const;

 private:
  std::shared_ptr<pg_result> res_;
};

}  // namespace nilvo::pg
