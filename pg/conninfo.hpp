#pragma once
// Connection settings read from a PostgreSQL connection text: a URL
// ("postgresql://user:password@host:port/db?...") or "key=value" pairs, as libpq reads them.
//
// The password never leaves this type in clear: `describe()` names the server without it, and
// `scrub()` blanks it out of any text (libpq's error texts included) before that text is shown.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nilvo::pg {

class ConnSettings {
 public:
  // The settings, or libpq's reason why the text does not parse (with any password blanked).
  static std::expected<ConnSettings, std::string> parse(std::string_view text);

  // Keyword/value pairs for the connection (those given in the text, plus a connect time-out
  // of `default_connect_timeout_s` seconds when the text sets none).
  const std::vector<std::pair<std::string, std::string>>& options() const { return options_; }
  // "user@host:port/db" (the parts the text gives), never the password.
  std::string describe() const;
  // `text` with every occurrence of the password replaced by "***".
  std::string scrub(std::string_view text) const;

  static constexpr int default_connect_timeout_s = 10;

 private:
  std::vector<std::pair<std::string, std::string>> options_;
  std::vector<std::string> secrets_;
};

// Replaces every occurrence of each non-empty secret in `text` with "***".
std::string scrub_secrets(std::string_view text, const std::vector<std::string>& secrets);
// The password a connection text seems to hold, found without parsing it fully (for blanking
// it out of the texts that explain why the text does not parse).
std::vector<std::string> password_candidates(std::string_view text);

}  // namespace nilvo::pg
