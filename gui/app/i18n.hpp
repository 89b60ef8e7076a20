#pragma once
// The translation layer: every visible text of nilvo_gui is a key looked up here, in the nine
// catalogues the locales module compiles into the program.
//
// Process-wide: the maps (built once, on first use, never changed) and the current UI language
// (one of the nine codes, "en" until set_ui_language stores another), behind a read-write lock
// held only to copy or swap the code. Placeholders ("{n}") are the caller's: a text with more
// than one is filled in one pass (fill_placeholders), so a value such as a file named "{size}"
// is never searched again.

#include "locales/locales.hpp"

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nilvo::gui {

using LanguageRecord = locales::LocaleEntry;

// LANGUAGE_TABLE: the nine languages in table order (en, de, es, fr, it, pl, sv, uk, ru) with
// their endonyms and catalogue texts.
std::span<const LanguageRecord> language_table();

// The key's text in the current language, else English, else the key. Code points the font
// cannot draw are replaced by BMP symbols (toolkit::bmp_text).
std::string tr(std::string_view key);
// tr, but the fallback when no catalogue holds the key.
std::string tr_or(std::string_view key, std::string_view fallback);

// The two-letter codes, exactly (case counts).
bool is_supported_language(std::string_view code);
// What a `language` setting resolves to: "auto" takes the OS language name (`os_language`, e.g.
// "de_DE", "zh-Hans-CN"), lower-cased and cut before "_" or "-", when supported, else "en"; any
// other value is itself when supported, else none (the current language stays).
std::optional<std::string> resolve_ui_language(std::string_view setting, std::optional<std::string_view> os_language);
// Resolves `setting` with the environment's language (gui/settings.hpp) and stores the result.
void set_ui_language(std::string_view setting);
std::string current_ui_language();

// Replaces every occurrence of `placeholder` ("{n}") in `text` by `value`.
std::string fill_placeholder(std::string text, std::string_view placeholder, std::string_view value);

struct Placeholder {
  std::string_view name;   // "{name}"
  std::string_view value;
};
// Fills every placeholder of `text` in one left-to-right pass: at each position the first
// listed name that matches is replaced and the scan goes on after the text it was replaced by,
// so values (user text) are never searched for placeholders.
std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> values);

// The key -> text map that a catalogue text parses to: a JSON object whose members are all
// strings (a repeated key keeps the later text); anything else gives an empty map.
std::size_t catalogue_size(std::string_view code);

}  // namespace nilvo::gui
