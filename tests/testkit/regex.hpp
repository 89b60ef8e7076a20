#pragma once
// Regular expressions for tests' checks of texts (ECMAScript syntax, as std::regex takes them).
// They are compiled in regex.cpp alone: see there why.

#include <optional>
#include <string>

namespace nilvo::testkit {

// Whether `pattern` matches the whole of `text`.
bool regex_matches(const std::string& text, const std::string& pattern);
// Whether `pattern` matches somewhere in `text`.
bool regex_found(const std::string& text, const std::string& pattern);
// The first group of the first match of `pattern` in `text`; nothing when it does not match.
std::optional<std::string> regex_group(const std::string& text, const std::string& pattern);
// `text` with every match of `pattern` replaced by `with` ($1 and the like name groups).
std::string regex_replace(const std::string& text, const std::string& pattern, const std::string& with);

}  // namespace nilvo::testkit
