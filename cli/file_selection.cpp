#include "cli/file_selection.hpp"

#include "core/env.hpp"
#include "core/format_bytes.hpp"

#include <iostream>

#include <fmt/format.h>

namespace nilvo::cli {

std::optional<std::string> read_stdin_line() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    if (line.empty()) return std::nullopt;
  }
  return line;
}

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::vector<std::uint64_t> parse_selection_answer(std::string_view answer, std::size_t n) {
  const std::string trimmed(core::env::trim_ascii(answer));
  const std::string low = lower_ascii(trimmed);
  if (low.empty() || low == "a" || low == "all") return agent::all_indices(n);
  std::vector<std::uint64_t> out;
  std::string_view rest = trimmed;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = core::env::trim_ascii(rest.substr(0, comma));
    // Decimal digits with at most one leading "+".
    if (auto v = core::env::parse_u64(piece); v && *v < n) out.push_back(*v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string offered_files_text(const std::vector<agent::OfferedFile>& entries) {
  std::string text = "offered files (" + std::to_string(entries.size()) + "):\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += "  [" + std::to_string(i) + "] " + entries[i].name + " (" + core::format_bytes(entries[i].size) + ")\n";
  }
  return text;
}

std::vector<std::uint64_t> prompt_file_selection(agent::RememberedSelection& remembered,
                                                 const agent::SelectionRequest& request,
                                                 agent::SavedFiles& saved_files,
                                                 const std::vector<agent::OfferedFile>& entries, const TextOut& out,
                                                 const LineReader& read) {
  const std::size_t n = entries.size();
  auto first_choice = [&]() -> std::vector<std::uint64_t> {
    if (out) out(offered_files_text(entries));
    switch (request.kind) {
      case agent::SelectionRequest::Kind::All:
        break;
      case agent::SelectionRequest::Kind::List:
        return request.list;
      case agent::SelectionRequest::Kind::Ask: {
        if (out) out("Select files to receive [Enter = all, or comma-separated indices]: ");
        auto line = read ? read() : std::nullopt;
        if (line) return parse_selection_answer(*line, n);
        break;
      }
    }
    return agent::all_indices(n);
  };
  return agent::remembered_selection(remembered, saved_files, n, first_choice);
}

namespace {
constexpr std::string_view kNotOffered = ": not in the offer (it holds ";
}  // namespace

std::optional<std::string> files_not_offered(const std::vector<std::uint64_t>& wanted, std::size_t offered) {
  std::string missing;
  for (auto i : wanted) {
    if (i < offered) continue;
    missing += (missing.empty() ? "" : ",") + std::to_string(i);
  }
  if (missing.empty()) return std::nullopt;
  const std::string held = offered == 0   ? "no file"
                           : offered == 1 ? "1 file, index 0"
                                          : fmt::format("{} files, indices 0 to {}", offered, offered - 1);
  return "--files " + missing + std::string(kNotOffered) + held + ")";
}

bool is_files_not_offered(std::string_view error) {
  return error.starts_with("--files ") && error.find(kNotOffered) != std::string_view::npos;
}

agent::CatalogCheckHook files_offered_check(std::vector<std::uint64_t> wanted) {
  return [wanted = std::move(wanted)](const std::vector<agent::FileManifest>& files) -> std::optional<agent::CatalogRefusal> {
    auto missing = files_not_offered(wanted, files.size());
    if (!missing) return std::nullopt;
    return agent::CatalogRefusal{agent::ProtoError{"bad_selection", "the receiver asked for a file the offer does not hold"},
                                 std::move(*missing)};
  };
}

std::vector<std::uint64_t> list_offered_files(agent::RememberedSelection& remembered, agent::SavedFiles& saved_files,
                                              const std::vector<agent::OfferedFile>& entries, const TextOut& out) {
  return prompt_file_selection(remembered, agent::SelectionRequest{}, saved_files, entries, out, LineReader{});
}

}  // namespace nilvo::cli
