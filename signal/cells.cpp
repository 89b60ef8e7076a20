#include "signal/cells.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace nilvo::signal {

namespace {

// One value behind its own read-write lock.
template <class T>
class Cell {
 public:
  void set(std::optional<T> value) {
    std::optional<T> old;
    {
      std::unique_lock lock(mutex_);
      old = std::exchange(value_, std::move(value));
    }
  }
  std::optional<T> get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<T> value_;
};

// Function-local statics: constructed on first use, safe during static initialisation.
Cell<PlanCell>& plan_cell() {
  static Cell<PlanCell> cell;
  return cell;
}
Cell<Limits>& limits_cell() {
  static Cell<Limits> cell;
  return cell;
}
Cell<SignalError>& upgrade_cell() {
  static Cell<SignalError> cell;
  return cell;
}
Cell<std::string>& token_cell() {
  static Cell<std::string> cell;
  return cell;
}
Cell<TokenProvider>& provider_cell() {
  static Cell<TokenProvider> cell;
  return cell;
}
Cell<std::string>& roots_cell() {
  static Cell<std::string> cell;
  return cell;
}

}  // namespace

void session_cell_set(std::string plan, std::uint64_t max_bytes) {
  plan_cell().set(PlanCell{std::move(plan), max_bytes});
}
std::optional<PlanCell> session_cell_get() { return plan_cell().get(); }
void clear_plan_cell() { plan_cell().set(std::nullopt); }

void store_last_limits(const Limits& limits) { limits_cell().set(limits); }
std::optional<Limits> last_limits() { return limits_cell().get(); }

std::vector<std::string> disabled_caps() {
  return limits_cell().read([](const std::optional<Limits>& l) {
    return l ? l->disabled_caps : std::vector<std::string>{};
  });
}

std::vector<std::string> filter_disabled_caps(std::vector<std::string> names) {
  auto disabled = disabled_caps();
  if (disabled.empty()) return names;
  std::erase_if(names, [&disabled](const std::string& n) {
    return std::find(disabled.begin(), disabled.end(), n) != disabled.end();
  });
  return names;
}

void store_last_upgrade_required(const SignalError& error) { upgrade_cell().set(error); }
std::optional<SignalError> upgrade_required_info() { return upgrade_cell().get(); }

void reset_session_cells() {
  limits_cell().set(std::nullopt);
  upgrade_cell().set(std::nullopt);
}

void signal_cell_set(std::optional<std::string> token) { token_cell().set(std::move(token)); }

bool signal_cell_has_token() {
  return token_cell().read([](const std::optional<std::string>& t) { return t.has_value(); });
}

std::optional<std::string> bearer_header_value(std::string_view token) {
  for (unsigned char c : token) {
    if ((c < 32 && c != '\t') || c == 127) return std::nullopt;
  }
  std::string out = "Bearer ";
  out += token;
  return out;
}

std::optional<std::string> signal_token_get() {
  auto token = token_cell().get();  // the lock is released before the header is built
  if (!token) return std::nullopt;
  return bearer_header_value(*token);
}

void signal_set_token_provider(TokenProvider provider) {
  if (provider) {
    provider_cell().set(std::move(provider));
  } else {
    provider_cell().set(std::nullopt);
  }
}

bool signal_has_token_provider() {
  return provider_cell().read([](const std::optional<TokenProvider>& p) { return p.has_value(); });
}

std::optional<boost::asio::awaitable<std::optional<std::string>>> signal_token_provider_call() {
  return provider_cell().read(
      [](const std::optional<TokenProvider>& p)
          -> std::optional<boost::asio::awaitable<std::optional<std::string>>> {
        if (!p) return std::nullopt;
        return (*p)();
      });
}

void signal_set_extra_roots(std::string pem) {
  if (pem.empty()) {
    roots_cell().set(std::nullopt);
  } else {
    roots_cell().set(std::move(pem));
  }
}

std::string signal_extra_roots() { return roots_cell().get().value_or(std::string{}); }

}  // namespace nilvo::signal
