#pragma once
// The receive command's choice of files on the terminal: on the transfer's first catalog the
// offered files are listed on standard error and the request (all, a list of indices, or the
// user's answer to a prompt) becomes the remembered selection (agent/runner/file_selection.hpp);
// a reconnect of the same transfer lists and asks nothing again.

#include "agent/recv/receiver_hooks.hpp"
#include "agent/runner/file_selection.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::cli {

// Reads one line of standard input; nullopt when the read fails.
using LineReader = std::function<std::optional<std::string>()>;
std::optional<std::string> read_stdin_line();

// Where the listing and the prompt go (standard error for the command).
using TextOut = std::function<void(std::string_view)>;

// An interactive answer: all files for an empty answer, "a" or "all" (any case); otherwise the
// comma-separated indices below n that parse (others skipped), unsorted.
std::vector<std::uint64_t> parse_selection_answer(std::string_view answer, std::size_t n);

// "offered files ({n}):" and one "  [{i}] {name} ({size})" line per entry, each with its line feed.
std::string offered_files_text(const std::vector<agent::OfferedFile>& entries);

// The remembered selection (made and remembered on the first call, after the listing and, for
// the request Ask, the prompt) less the files in `saved_files`.
std::vector<std::uint64_t> prompt_file_selection(agent::RememberedSelection& remembered,
                                                 const agent::SelectionRequest& request,
                                                 agent::SavedFiles& saved_files,
                                                 const std::vector<agent::OfferedFile>& entries, const TextOut& out,
                                                 const LineReader& read);

// `--files` naming an index the offer does not hold is a usage error, found once the catalog is
// known and before anything is requested: "--files 7: not in the offer (it holds 2 files,
// indices 0 to 1)". None when every index is offered.
std::optional<std::string> files_not_offered(const std::vector<std::uint64_t>& wanted, std::size_t offered);
// Whether an error text is that usage error (the command then ends with status 2).
bool is_files_not_offered(std::string_view error);
// The receive's catalog check for a --files list: the refusal above, told to the sender as
// "bad_selection".
agent::CatalogCheckHook files_offered_check(std::vector<std::uint64_t> wanted);

// The same with the request "all files" (no prompt).
std::vector<std::uint64_t> list_offered_files(agent::RememberedSelection& remembered, agent::SavedFiles& saved_files,
                                              const std::vector<agent::OfferedFile>& entries, const TextOut& out);

}  // namespace nilvo::cli
