/*
 * Builds the compact JSON language list from the codes and endonyms in the table.
 */
#include "locales/locales.hpp"

#include "core/text.hpp"

namespace nilvo::locales {

std::string locale_index_json() {
  std::string out = "[";
  for (const auto& row : locale_table()) {
    // Before the first entry the text holds just the bracket, so no comma is written.
    if (out.size() > 1) out += ',';
    out += "{\"code\":" + core::json_quote(row.code) + ",\"endonym\":" + core::json_quote(row.endonym) + "}";
  }
  out += ']';
  return out;
}

}  // namespace nilvo::locales
