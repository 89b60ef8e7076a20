/*
 * Turns environment variables into typed settings, reading the environment anew on each call and
 * keeping nothing between calls. Every lookup goes through one helper that treats an empty
 * variable like an unset one. Text and path settings are then copied out, while numeric ones are
 * parsed whole and range-checked, so a malformed number gives the same result as no setting. The
 * language choice is split into a pure function over given values and a thin wrapper that supplies
 * them.
 */
#include "gui/settings.hpp"

#include <charconv>
#include <cstdlib>

namespace nilvo::gui {

namespace {

// The view points into the environment's own storage, so it must be used or copied before anything
// changes that variable.
std::optional<std::string_view> nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string_view(v);
}

// Cuts the encoding, then the modifier: "de_DE.UTF-8" and "de_DE@euro" both give "de_DE".
// "C.UTF-8" shrinks to "C" and so counts as no language.
std::optional<std::string> language_of(std::string_view value) {
  std::string_view name = value.substr(0, value.find('.'));
  name = name.substr(0, name.find('@'));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<std::string> language_from_values(std::optional<std::string_view> language,
                                                std::optional<std::string_view> lc_all,
                                                std::optional<std::string_view> lc_messages,
                                                std::optional<std::string_view> lang) {
  if (language && !language->empty()) {
    // The first entry of the priority list that names a language.
    std::string_view rest = *language;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // Without a colon left, rest becomes empty and ends the loop; npos + 1 would wrap to 0 and
      // repeat the same entry forever.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (!entry.empty()) return language_of(entry);
    }
  }
  // The first non-empty value decides, even when it names no language: lc_all "C" with lang
  // "de_DE" gives nullopt.
  for (const auto& v : {lc_all, lc_messages, lang}) {
    if (v && !v->empty()) return language_of(*v);
  }
  return std::nullopt;
}

std::optional<std::string> environment_language() {
  return language_from_values(nonempty("LANGUAGE"), nonempty("LC_ALL"), nonempty("LC_MESSAGES"), nonempty("LANG"));
}

std::optional<std::filesystem::path> trace_file_setting() {
  if (auto v = nonempty("NILVO_GUI_TRACE")) return std::filesystem::path(std::string(*v));
  return std::nullopt;
}

std::optional<std::string> test_modals_setting() {
  if (auto v = nonempty("NILVO_GUI_TEST_MODALS")) return std::string(*v);
  return std::nullopt;
}

std::optional<std::filesystem::path> screenshot_file_setting() {
  if (auto v = nonempty("NILVO_GUI_SCREENSHOT")) return std::filesystem::path(std::string(*v));
  return std::nullopt;
}

std::optional<std::string> test_card_setting() {
  if (auto v = nonempty("NILVO_GUI_TEST_CARD")) return std::string(*v);
  return std::nullopt;
}

std::string update_site_setting() {
  std::string site = "https://nilvo.app/";
  if (auto v = nonempty("NILVO_UPDATE_SITE")) site = std::string(*v);
  if (!site.ends_with('/')) site += '/';
  return site;
}

std::optional<std::string> update_ca_file_setting() {
  if (auto v = nonempty("NILVO_UPDATE_CA_FILE")) return std::string(*v);
  return std::nullopt;
}

std::uint64_t bench_mib_setting() {
  const auto v = nonempty("NILVO_GUI_TEST_BENCH_MIB");
  std::uint64_t mib = 0;
  if (!v) return 1024;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), mib);
  // The end check refuses trailing characters such as "512x"; 64 and 65536 themselves are
  // accepted.
  if (ec != std::errc{} || end != v->data() + v->size() || mib < 64 || mib > 65536) return 1024;
  return mib;
}

namespace {

std::optional<std::uint64_t> number_setting(const char* name) {
  const auto v = nonempty(name);
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // Overflow, a sign or a leading space also yields nullopt, since from_chars accepts none of them
  // for an unsigned type.
  if (ec != std::errc{} || end != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::chrono::milliseconds> update_stall_setting() {
  const auto ms = number_setting("NILVO_GUI_TEST_UPDATE_STALL_MS");
  if (!ms || *ms < 100 || *ms > 60000) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

std::optional<std::uint64_t> update_cap_setting() {
  const auto cap = number_setting("NILVO_GUI_TEST_UPDATE_CAP");
  // Zero counts as unset, so a returned cap is at least 1.
  if (!cap || *cap == 0) return std::nullopt;
  return cap;
}

std::optional<std::filesystem::path> test_drop_file_setting() {
  if (auto v = nonempty("NILVO_GUI_TEST_DROP")) return std::filesystem::path(std::string(*v));
  return std::nullopt;
}

}  // namespace nilvo::gui
