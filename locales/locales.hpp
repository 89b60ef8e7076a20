#pragma once
// The translation catalogue of the user interfaces: nine languages, each a flat JSON object of
// texts by key (locales/<code>.json, listed in locales/index.json), compiled into the program
// byte for byte as stored. The web daemon serves the catalogs to its page (GET /locales/{code});
// the desktop client looks its texts up in them. locales/check_catalogs.py keeps them consistent.

#include <span>
#include <string>
#include <string_view>

namespace nilvo::locales {

struct LocaleEntry {
  std::string_view code;     // two lower-case letters
  std::string_view endonym;  // the language's name in that language
  std::string_view catalog;  // the catalog's JSON text (empty when the build has none)
};

// The nine languages in table order: en, de, es, fr, it, pl, sv, uk, ru.
std::span<const LocaleEntry> locale_table();

// The language list: [{"code":..,"endonym":..},...] in table order, compact, non-ASCII as itself.
std::string locale_index_json();

}  // namespace nilvo::locales
