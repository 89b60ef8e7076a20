/*
 * Looks up the program's texts by key and keeps the current UI language. The catalogues are parsed
 * once into maps that are read without a lock afterwards; the language code can change at run
 * time, so it is copied and swapped under its own lock. A lookup tries the current language, then
 * English, then gives back the key, and the public functions pass the result through the font's
 * symbol replacement. Filling placeholders is a separate step on the text that comes out.
 */
#include "gui/app/i18n.hpp"

#include "gui/settings.hpp"
#include "gui/toolkit/fonts.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace nilvo::gui {

namespace {

using KeyMap = std::unordered_map<std::string, std::string>;

struct Translations {
  std::unordered_map<std::string, KeyMap> by_code;
};

KeyMap parse_catalogue(std::string_view text) {
  KeyMap map;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line turns into an empty map.
  auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return map;
  for (const auto& [key, value] : parsed.items()) {
    // One value that is not a string drops the entries read before it too: {"a":"x","b":1} gives
    // an empty map, so that language's lookups all fall through to English.
    if (!value.is_string()) return {};
    map[key] = value.get<std::string>();
  }
  return map;
}

// Every catalogue of the language table as a key map; run once, by translations().
Translations load_translations() {
  Translations out;
  for (const auto& row : locales::locale_table()) out.by_code[std::string(row.code)] = parse_catalogue(row.catalog);
  return out;
}

const Translations& translations() {
  // The language runs this initialiser once even when several threads arrive together; the later
  // ones wait for it.
  static const Translations t = load_translations();
  return t;
}

// CURRENT_LANGUAGE.
std::shared_mutex& language_lock() {
  static std::shared_mutex m;
  return m;
}
std::string& language_cell() {
  static std::string code = "en";
  return code;
}

std::optional<std::string> lookup(std::string_view code, std::string_view key) {
  const auto& t = translations();
  auto lang = t.by_code.find(std::string(code));
  if (lang == t.by_code.end()) return std::nullopt;
  auto it = lang->second.find(std::string(key));
  if (it == lang->second.end()) return std::nullopt;
  return it->second;
}

std::string plain_tr(std::string_view key) {
  const std::string code = current_ui_language();
  if (auto text = lookup(code, key)) return std::move(*text);
  if (auto text = lookup("en", key)) return std::move(*text);
  return std::string(key);
}

}  // namespace

std::span<const LanguageRecord> language_table() { return locales::locale_table(); }

std::string tr(std::string_view key) { return toolkit::bmp_text(plain_tr(key)); }

std::string tr_or(std::string_view key, std::string_view fallback) {
  std::string text = plain_tr(key);
  // plain_tr hands the key back when it finds no text, and this comparison detects that.
  if (text == key) return toolkit::bmp_text(fallback);
  return toolkit::bmp_text(text);
}

bool is_supported_language(std::string_view code) {
  for (const auto& row : language_table()) {
    if (row.code == code) return true;
  }
  return false;
}

std::optional<std::string> resolve_ui_language(std::string_view setting, std::optional<std::string_view> os_language) {
  std::string candidate;
  if (setting == "auto") {
    candidate = "en";
    if (os_language && !os_language->empty()) {
      // Without a separator the whole name is kept. "de_DE" becomes "de"; "zh-Hans-CN" becomes
      // "zh", which the table lacks, so the candidate stays "en".
      std::string name(os_language->substr(0, os_language->find_first_of("_-")));
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (is_supported_language(name)) candidate = std::move(name);
    }
  } else {
    candidate = std::string(setting);
  }
  if (!is_supported_language(candidate)) return std::nullopt;
  return candidate;
}

void set_ui_language(std::string_view setting) {
  const auto os = setting == "auto" ? environment_language() : std::nullopt;
  auto code = resolve_ui_language(setting, os ? std::optional<std::string_view>(*os) : std::nullopt);
  if (!code) return;
  // Taken only after the code is resolved, and held for a swap; the old string is freed after the
  // lock is released.
  std::unique_lock lock(language_lock());
  language_cell().swap(*code);
}

std::string current_ui_language() {
  std::shared_lock lock(language_lock());
  return language_cell();
}

std::string fill_placeholder(std::string text, std::string_view placeholder, std::string_view value) {
  // An empty placeholder would match at every position and the loop below would never end.
  if (placeholder.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    text.replace(at, placeholder.size(), value);
    at += value.size();
  }
  return text;
}

std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> values) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const Placeholder* hit = nullptr;
    // A brace that starts no listed name is copied like other text. With {a} = "{b}" and {b} =
    // "x", "{a} {b}" gives "{b} x".
    if (text[at] == '{') {
      for (const auto& p : values) {
        if (!p.name.empty() && text.substr(at, p.name.size()) == p.name) {
          hit = &p;
          break;
        }
      }
    }
    if (hit) {
      out += hit->value;
      at += hit->name.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

// Zero stands both for an unknown code and for a catalogue that was rejected or is empty.
std::size_t catalogue_size(std::string_view code) {
  const auto& t = translations();
  auto it = t.by_code.find(std::string(code));
  return it == t.by_code.end() ? 0 : it->second.size();
}

}  // namespace nilvo::gui
