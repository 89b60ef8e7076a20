/*
 * Decides whether a name or relative path may be used for a file, including the Windows rules on
 * device names and trailing dots. A path is cut at each slash and its parts pass the same
 * component check, up to the first that fails. offer_files_problem applies this to a list, then
 * looks for names that would collide.
 */
#include "core/catalog_names.hpp"

#include "core/env.hpp"

#include <set>

namespace nilvo::core {

namespace {

// The code point at `i` of text already known to be valid UTF-8; advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // The mask strips the length bits from the lead byte: for C3 A9, 0xC3 & 0x1F = 3, then 3 << 6 |
  // 0x29 = 0xE9.
  char32_t cp = len == 1 ? b0 : (b0 & (0x7Fu >> len));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool forbidden_code_point(char32_t c) {
  if (c == U'/' || c == U'\\') return true;
  if (c < 0x20) return true;
  if (c >= 0x7F && c <= 0x9F) return true;
  if (c == 0x061C || c == 0x200E || c == 0x200F || c == 0xFEFF) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2066 && c <= 0x2069) return true;
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  return false;
}

bool reserved_device_name(std::string_view name) {
  // Cut at the first dot, because Windows reserves these names with an extension too: `nul.tar.gz`
  // is refused, `console` is not.
  const std::string_view stem = name.substr(0, name.find('.'));
  // The size check also keeps the copy below within up[4].
  if (stem.size() != 3 && stem.size() != 4) return false;
  char up[4];
  for (std::size_t i = 0; i < stem.size(); ++i) {
    char c = stem[i];
    up[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view u(up, stem.size());
  if (u.size() == 3) return u == "CON" || u == "PRN" || u == "AUX" || u == "NUL";
  const auto head = u.substr(0, 3);
  return (head == "COM" || head == "LPT") && u[3] >= '1' && u[3] <= '9';
}

}  // namespace

bool valid_name_component(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameLen) return false;
  // Must come before the loop: next_code_point takes the length from the lead byte and would read
  // past the end of a cut-off sequence.
  if (!env::valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    if (forbidden_code_point(next_code_point(name, i))) return false;
  }
  if (name.find(':') != std::string_view::npos) return false;
  // Windows drops trailing spaces and dots, so `a.` and `a` would be one file there.
  if (name.back() == ' ' || name.back() == '.') return false;
  return !reserved_device_name(name);
}

namespace {

// Calls `f` with each "/"-separated component of `path` while they pass valid_name_component;
// false when the path breaks the rules of valid_relative_path.
template <class F>
bool each_relative_component(std::string_view path, F&& f) {
  if (path.empty() || path.size() > kMaxRelativePathLen) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : slash - start);
    if (!valid_name_component(part)) return false;
    // `f` has already seen the earlier parts when a later one fails, so the callers discard what
    // they gathered on false.
    f(part);
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::optional<std::vector<std::string>> valid_relative_path(std::string_view path) {
  std::vector<std::string> parts;
  if (!each_relative_component(path, [&](std::string_view part) { parts.emplace_back(part); })) return std::nullopt;
  return parts;
}

std::optional<std::string_view> relative_path_last(std::string_view path) {
  std::string_view last;
  if (!each_relative_component(path, [&](std::string_view part) { last = part; })) return std::nullopt;
  return last;
}

std::optional<std::string_view> offer_files_problem(const std::vector<std::string_view>& offered) {
  std::set<std::string_view> names;
  for (auto name : offered) {
    if (!relative_path_last(name)) return "invalid file name";
    if (!names.insert(name).second) return "duplicate file name";
  }
  // A name that is also the folder of another ("a" and "a/b") would land two things at one place.
  for (auto name : names) {
    // For `a/b/c` this looks up `a` and `a/b`. It runs after the set is complete, so the order of
    // the list does not matter.
    for (auto slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
      if (names.contains(name.substr(0, slash))) return "duplicate file name";
    }
  }
  return std::nullopt;
}

}  // namespace nilvo::core
