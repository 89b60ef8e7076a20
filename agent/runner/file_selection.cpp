#include "agent/runner/file_selection.hpp"

#include "core/env.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

namespace nilvo::agent {

SelectionRequest selection_request(bool pick, const std::vector<std::uint64_t>& files) {
  if (pick) return {SelectionRequest::Kind::Ask, {}};
  if (!files.empty()) return {SelectionRequest::Kind::List, files};
  return {SelectionRequest::Kind::All, {}};
}

std::optional<std::string> read_stdin_line() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    if (line.empty()) return std::nullopt;
  }
  return line;
}

std::string binary_size_text(std::uint64_t bytes, std::string_view largest) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  while (v >= 1024.0 && u + 1 < std::size(kUnits) && kUnits[u] != largest) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string selection_size_text(std::uint64_t bytes) { return binary_size_text(bytes, "TB"); }

namespace {

std::vector<std::uint64_t> all_of(std::size_t n) {
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint64_t> index_of(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  return core::env::parse_u64(piece);
}

}  // namespace

std::vector<std::uint64_t> parse_selection_answer(std::string_view answer, std::size_t n) {
  const std::string trimmed(core::env::trim_ascii(answer));
  const std::string low = lower_ascii(trimmed);
  if (low.empty() || low == "a" || low == "all") return all_of(n);
  std::vector<std::uint64_t> out;
  std::string_view rest = trimmed;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = core::env::trim_ascii(rest.substr(0, comma));
    if (piece.find_first_not_of("+0123456789") == std::string_view::npos) {
      if (auto v = index_of(piece); v && *v < n) out.push_back(*v);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::uint64_t> select_without_done(const std::vector<std::uint64_t>& sorted,
                                               const std::map<std::uint64_t, std::string>& done) {
  std::vector<std::uint64_t> out;
  out.reserve(sorted.size());
  for (auto i : sorted) {
    if (!done.contains(i)) out.push_back(i);
  }
  return out;
}

std::vector<std::uint64_t> prompt_file_selection(RememberedSelection& remembered,
                                                 const SelectionRequest& request,
                                                 SavedFiles& saved_files,
                                                 const std::vector<OfferedFile>& entries,
                                                 std::ostream& err, const LineReader& read) {
  std::vector<std::uint64_t> chosen;
  {
    std::lock_guard lock(remembered.mutex);
    if (!remembered.indices) {
      const std::size_t n = entries.size();
      err << "offered files (" << n << "):\n";
      for (std::size_t i = 0; i < n; ++i) {
        err << "  [" << i << "] " << entries[i].name << " (" << selection_size_text(entries[i].size)
            << ")\n";
      }
      std::vector<std::uint64_t> candidates;
      switch (request.kind) {
        case SelectionRequest::Kind::All:
          candidates = all_of(n);
          break;
        case SelectionRequest::Kind::List:
          candidates = request.list;
          break;
        case SelectionRequest::Kind::Ask: {
          err << "Select files to receive [Enter = all, or comma-separated indices]: " << std::flush;
          auto line = read ? read() : std::nullopt;
          candidates = line ? parse_selection_answer(*line, n) : all_of(n);
          break;
        }
      }
      std::erase_if(candidates, [n](std::uint64_t i) { return i >= n; });
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      remembered.indices = std::move(candidates);
    }
    chosen = *remembered.indices;
  }
  std::lock_guard lock(saved_files.mutex);
  return select_without_done(chosen, saved_files.paths);
}

std::vector<std::uint64_t> list_offered_files(RememberedSelection& remembered, SavedFiles& saved_files,
                                              const std::vector<OfferedFile>& entries,
                                              std::ostream& err) {
  return prompt_file_selection(remembered, SelectionRequest{}, saved_files, entries, err, LineReader{});
}

}  // namespace nilvo::agent
