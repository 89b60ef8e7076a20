#pragma once
// The receiver's choice of files, made once per transfer: the catalog is listed on standard
// error, the request (all, a list of indices, or an interactive answer) becomes a clean list
// of indices, and that list is remembered so that a reconnect asks nothing again. Files that
// an earlier connection of the same transfer already saved are left out of every answer.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

struct RememberedSelection {
  std::mutex mutex;
  std::optional<std::vector<std::uint64_t>> indices;
};

// Catalog index -> saved path of every file finished in any attempt of one command.
struct SavedFiles {
  std::mutex mutex;
  std::map<std::uint64_t, std::string> paths;
};

struct SelectionRequest {
  enum class Kind { All, List, Ask } kind = Kind::All;
  std::vector<std::uint64_t> list;
};
// Ask with --pick; else the list when --files gave at least one index; else all.
SelectionRequest selection_request(bool pick, const std::vector<std::uint64_t>& files);

struct OfferedFile {
  std::string name;
  std::uint64_t size = 0;
};

// Reads one line of standard input; nullopt when the read fails.
using LineReader = std::function<std::optional<std::string>()>;
std::optional<std::string> read_stdin_line();

// "1023 B", "1.0 KB", "1.5 MB", ... up to "TB".
std::string selection_size_text(std::uint64_t bytes);
// "{n} B" below 1024 bytes, else the value divided by 1024 while it is at least 1024, up to the
// unit `largest` ("KB", "MB", "GB", "TB" or "PB"), with one decimal: "1.5 KB", "2048.0 PB".
std::string binary_size_text(std::uint64_t bytes, std::string_view largest);
// An interactive answer: all files for an empty answer, "a" or "all" (any case); otherwise the
// comma-separated indices below n that parse (others skipped), unsorted.
std::vector<std::uint64_t> parse_selection_answer(std::string_view answer, std::size_t n);

// The indices of `sorted` that are not in `done`, in list order.
std::vector<std::uint64_t> select_without_done(const std::vector<std::uint64_t>& sorted,
                                               const std::map<std::uint64_t, std::string>& done);

// The remembered selection (made and remembered on the first call) less the files in
// `saved_files`.
std::vector<std::uint64_t> prompt_file_selection(RememberedSelection& remembered,
                                                 const SelectionRequest& request,
                                                 SavedFiles& saved_files,
                                                 const std::vector<OfferedFile>& entries,
                                                 std::ostream& err, const LineReader& read);

// The same with the request "all files" (no prompt).
std::vector<std::uint64_t> list_offered_files(RememberedSelection& remembered, SavedFiles& saved_files,
                                              const std::vector<OfferedFile>& entries,
                                              std::ostream& err);

}  // namespace nilvo::agent
