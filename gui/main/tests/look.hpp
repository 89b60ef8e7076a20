#pragma once
// The look of a window test run for its screenshots, from NILVO_TEST_LOOK ("uk:light:800x600":
// the language, the theme, the window's size), and the window's texts in that look's language
// from the catalogues in NILVO_LOCALES_DIR. Without it a run is English, dark, 1280 x 940.
#include "gui/main/tests/window_fixture.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace nilvo::gui::testing {

// The look of a run for screenshots, from NILVO_TEST_LOOK ("uk:light:800x600"); none (English,
// dark, 1280 x 940, and the English texts checked) without it.
struct Look {
  std::string language, theme;
  int width = 0, height = 0;
};
inline std::optional<Look> look_asked() {
  const char* v = std::getenv("NILVO_TEST_LOOK");
  if (!v || !*v) return std::nullopt;
  Look l;
  std::string size;
  std::istringstream in(v);
  std::getline(in, l.language, ':');
  std::getline(in, l.theme, ':');
  std::getline(in, size);
  if (std::sscanf(size.c_str(), "%dx%d", &l.width, &l.height) != 2) l.width = l.height = 0;
  return l;
}
inline std::string look_suffix() {
  const auto l = look_asked();
  return l ? "_" + l->language + "_" + l->theme + "_" + std::to_string(l->width) : std::string();
}

// The window sized as the look asks (none: as it opened).
inline void size_window(const std::string& display, const std::string& window) {
  const auto l = look_asked();
  if (!l || l->width == 0) return;
  (void)on_display(display, {"xdotool", "windowsize", "--sync", window, std::to_string(l->width),
                             std::to_string(l->height)});
}

// The catalogue's text of `key` in the look's language (English without a look).
inline std::string look_word(const std::string& key) {
  const auto look = look_asked();
  const std::string lang = look ? look->language : "en";
  static std::map<std::string, nlohmann::json> catalogues;
  auto& c = catalogues[lang];
  if (c.is_null()) c = locale_catalog(NILVO_LOCALES_DIR, lang);
  return c.value(key, key);
}

// The window's text `english` (as its English catalogue has it whole) in the look's language:
// the text most of the window's keys with that English have there (the web page's and the
// phone's keys aside); `english` itself without a look or when no key has it.
inline std::string in_look(const std::string& english) {
  const auto look = look_asked();
  if (!look || look->language == "en") return english;
  static const nlohmann::json en = locale_catalog(NILVO_LOCALES_DIR, "en");
  std::map<std::string, int> votes;
  for (const auto& [key, text] : en.items()) {
    if (!text.is_string() || text.get<std::string>() != english) continue;
    if (key.starts_with("web.") || key.starts_with("mobile.")) continue;
    ++votes[look_word(key)];
  }
  if (votes.empty()) return english;
  return std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

// The text of `key` in the look's language with its placeholders filled ({name} → value).
inline std::string look_said(const std::string& key, const std::map<std::string, std::string>& values = {}) {
  std::string text = look_word(key);
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// The part of `text` before its first placeholder.
inline std::string lead(const std::string& text) { return text.substr(0, text.find('{')); }

// The longest part of `text` between its placeholders (what every filled text holds).
inline std::string longest_piece(const std::string& text) {
  std::string best;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t open = std::min(text.find('{', at), text.size());
    if (open - at > best.size()) best = text.substr(at, open - at);
    const std::size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    at = close + 1;
  }
  return best;
}



// The window has the size the look asks for (its fitted size without one): the rectangles of
// earlier frames are of another layout.
inline bool fitted(const nlohmann::json& frame) {
  const auto look = look_asked();
  if (look && look->width != 0) return frame["window"][0] == look->width && frame["window"][1] == look->height;
  return frame["window"][0] == 1280 && frame["window"][1] == 940;
}

}  // namespace nilvo::gui::testing
