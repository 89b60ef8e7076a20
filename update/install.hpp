#pragma once
// Starting a staged installer (blocking: run it on the blocking pool). The file is opened once;
// its SHA-256 is computed from that descriptor and compared with the digest recorded at the
// download, and that same descriptor is what the new process executes, so the bytes checked are
// the bytes started. The installer gets no arguments, the program's environment and standard
// descriptors, and is not waited for.

#include "update/fetch.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nilvo::update {

// Errors: "installer was not staged by this session" (no record, or one for another path),
// "staged installer changed after it was verified", or the system's text of a failed open,
// read or start.
std::expected<void, std::string> run_staged_installer(const std::optional<StagedInstaller>& staged,
                                                      const std::filesystem::path& ready_path);

// Lowercase hexadecimal SHA-256 of what is left to read on `fd`; the system's text on failure.
std::expected<std::string, std::string> sha256_of_descriptor(int fd);

// The two digests name the same bytes: equal length, equal characters ignoring ASCII case.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace nilvo::update
