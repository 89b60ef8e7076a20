#pragma once
// The rules a file or folder name from another party must pass before this side shows it or
// creates anything under it: peers' catalogs and manifests, and the file lists of tag offers.
// Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::core {

inline constexpr std::size_t kMaxRelativePathLen = 4096;
inline constexpr std::size_t kMaxNameLen = 255;

// One path component: 1..255 bytes of UTF-8, not "." or "..", no "/", "\", ":", controls,
// C1 controls or invisible direction/format characters, not ending in " " or ".", not a
// reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9 as the stem, any case).
bool valid_name_component(std::string_view name);
// The "/"-separated components of a 1..4096-byte path whose every component passes
// valid_name_component (an empty component fails: no leading, trailing or doubled "/").
std::optional<std::vector<std::string>> valid_relative_path(std::string_view path);
// The same check without copying the components out: the last component (a view into `path`)
// when the path passes, else nothing.
std::optional<std::string_view> relative_path_last(std::string_view path);

// The file list of a tag offer as another party sent it: names that break the rules above (a
// name may be a relative path), or a name given twice or also used as a folder of another, so
// that the recipient could not save every file under its own name. Nothing when it passes, else
// the refusal: "invalid file name", "duplicate file name".
std::optional<std::string_view> offer_files_problem(const std::vector<std::string_view>& names);

// The same for any list of records with the name in `n`.
template <class Files>
std::optional<std::string_view> offer_files_problem_of(const Files& files) {
  std::vector<std::string_view> names;
  names.reserve(files.size());
  for (const auto& f : files) names.emplace_back(f.n);
  return offer_files_problem(names);
}

}  // namespace nilvo::core
