#pragma once
// The names and paths of the storage page: remote folder joins, the object-name rule, the
// names of a second copy (Keep both) and the bind addresses of a transfer.

#include "s3/browse.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::gui::views::storage {

// `folder` and `name` with one "/" (the folder's trailing "/" dropped; the bare name at the root;
// a folder of only "/" gives "/" and the name).
std::string join_remote_path(std::string_view folder, std::string_view name);
// The folder above: cut at the last "/" after the trailing ones are dropped; "" at the top.
std::string parent_folder(std::string_view prefix);

// The message of the first rule a new folder or file name breaks (translated), none when it is
// a valid name: trimmed, not empty, not "." or "..", no "/" or "\". The operations use the
// trimmed text.
std::optional<std::string> validate_object_name(std::string_view name);

// The n-th copy's name: a folder, and a file whose name ends in "." ("notes."), "name (n)"; any
// other file as core::numbered_name names it ("report (1).pdf", ".env (1)").
std::string copy_name(std::string_view name, bool is_dir, std::uint64_t n);
// The first copy name (n = 1..9999) at which nothing is on the local disk; past that the name
// with " (copy)". Blocking (up to 9999 looks).
std::filesystem::path free_local_path(const std::filesystem::path& path, bool is_dir);
// The first copy name that no row of `entries` has and at which `taken` (the server's own look,
// when given) finds nothing; past 9999 the name with " (copy)".
std::string free_remote_name(std::string_view name, bool is_dir, const std::vector<s3::StorageEntry>& entries,
                             const std::function<bool(const std::string&)>& taken = {});

// A listing time (Unix seconds) in UTC as "YYYY-MM-DD HH:MM".
std::string listing_time_text(std::int64_t unix_seconds);

// The addresses a transfer binds to: while multiconnect is on, the chosen texts that read in full
// as an IPv4 or IPv6 address, in their order; else none.
std::vector<std::string> multiconnect_ips(bool multiconnect, const std::vector<std::string>& chosen);

}  // namespace nilvo::gui::views::storage
