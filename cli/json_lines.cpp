#include "cli/json_lines.hpp"

#include "cli/console.hpp"
#include "cli/file_selection.hpp"
#include "cli/sanitize.hpp"
#include "core/classify.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace nilvo::cli {

namespace {
std::atomic<bool> g_json_mode{false};
std::mutex g_stdout_mutex;
}  // namespace

void set_json_mode(bool on) { g_json_mode.store(on, std::memory_order_relaxed); }
bool json_mode() { return g_json_mode.load(std::memory_order_relaxed); }

std::string json_line_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_json_line(const nlohmann::json& value) { emit_json_lines(std::span<const nlohmann::json>(&value, 1)); }

void emit_json_lines(std::span<const nlohmann::json> values) {
  if (!json_mode() || values.empty()) return;
  std::string text;
  for (const auto& value : values) {
    text += json_line_text(value);
    text.push_back('\n');
  }
  std::lock_guard lock(g_stdout_mutex);
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

nlohmann::json error_event(const core::Failure& failure) {
  nlohmann::json j;
  j["event"] = "error";
  j["kind"] = std::string(core::failure_class_name(failure.cls));
  j["transient"] = failure.transient();
  j["message"] = failure.text;
  return j;
}

nlohmann::json error_event(std::string_view message) { return error_event(core::Failure::from_words(std::string(message))); }

int error_exit_code(const core::Failure& failure) {
  // A --files index the offer lacks: the command line was wrong, found once the offer came.
  if (is_files_not_offered(failure.text)) return 2;
  return failure.cls == core::FailureClass::VersionMismatch ? 3 : 1;
}

int error_exit_code(std::string_view message) { return error_exit_code(core::Failure::from_words(std::string(message))); }

namespace {
// The first words of the hint lines this program adds below an error text. Such a line keeps
// its line break; every other break (a server's text included) stays escaped.
constexpr std::string_view kOwnHintOpeners[] = {
    "Hint: ",
    "If the grant was revoked, edit the integration and sign in again.",
    "  nilvotag needs your OS keychain (",
    "If you want to clear local state anyway, sign out and remove the\n",
    "profile directory printed by `nilvo config path`.",
};

bool opens_own_hint(std::string_view line) {
  for (auto opener : kOwnHintOpeners) {
    if (line.starts_with(opener)) return true;
  }
  return false;
}

// Where the list of valid keys below `config`'s "unknown setting" text begins (the position of
// its first line break): the list is this program's own, one key a line. npos for other texts.
std::size_t own_listing_start(std::string_view message) {
  constexpr std::string_view kKeysList = ". Valid keys:\n";
  if (!message.starts_with("unknown setting ")) return std::string_view::npos;
  const auto at = message.rfind(kKeysList);
  return at == std::string_view::npos ? at : at + kKeysList.size() - 1;
}
}  // namespace

std::string failure_line(std::string_view message) {
  std::string line = "nilvo: error: ";
  const std::size_t listing = own_listing_start(message);
  std::size_t start = 0;
  for (;;) {
    const auto end = message.find('\n', start);
    line += sanitize_for_terminal(message.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
    line += (end >= listing && listing != std::string_view::npos) || opens_own_hint(message.substr(start)) ? "\n" : "\\u{a}";
  }
  line += '\n';
  return line;
}

int report_failure(const core::Failure& failure) {
  // A meter left mid-way (a failed download, say) keeps its line; the error goes below it.
  end_status_line();
  print_stderr(failure_line(failure.text));
  emit_json_line(error_event(failure));
  return error_exit_code(failure);
}

int report_failure(std::string_view message) { return report_failure(core::Failure::from_words(std::string(message))); }

}  // namespace nilvo::cli
