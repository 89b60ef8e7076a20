#pragma once
// The receiver's choice of files, made once per transfer: the first choice of the files a
// transfer's catalog offers is cleaned into a list of indices and remembered, so that a
// reconnect asks nothing again; files that an earlier connection of the same transfer already
// saved are left out of every answer. How the first choice is made (all files, a list of
// indices, the user's answer) is the front end's: the command line lists the catalog and asks
// on its terminal (cli/file_selection.hpp).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::agent {

struct RememberedSelection {
  std::mutex mutex;
  std::optional<std::vector<std::uint64_t>> indices;
};

// Catalog index -> the path, below the destination folder, of every file finished in any attempt
// of one command ("big/b (1).bin" when the name was taken).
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
  std::string name;  // its path in the offer ("a/x.txt" of the folder a), the name of a lone file
  std::uint64_t size = 0;
};

// 0, 1, ..., n - 1.
std::vector<std::uint64_t> all_indices(std::size_t n);

// The indices of `sorted` that are not in `done`, in list order.
std::vector<std::uint64_t> select_without_done(const std::vector<std::uint64_t>& sorted,
                                               const std::map<std::uint64_t, std::string>& done);

// The remembered selection less the files in `saved_files`. With nothing remembered yet,
// `first_choice` is called (once per transfer, under the remembered selection's lock) and its
// indices below `n`, sorted and without duplicates, are remembered.
std::vector<std::uint64_t> remembered_selection(RememberedSelection& remembered, SavedFiles& saved_files,
                                                std::size_t n,
                                                const std::function<std::vector<std::uint64_t>()>& first_choice);

}  // namespace nilvo::agent
