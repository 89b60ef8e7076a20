#include "webd/transfers/picked_guard.hpp"

#include <mutex>

namespace nilvo::webd {

namespace fs = std::filesystem;

namespace {

// The folder or one of its ancestors (up to the root) is in the set. The set is locked.
bool below_picked(const std::set<fs::path>& set, fs::path p) {
  for (;;) {
    if (set.contains(p)) return true;
    fs::path parent = p.parent_path();
    if (parent == p || parent.empty()) return false;
    p = std::move(parent);
  }
}

// `dir` as it will resolve once made: the existing part canonicalised, the rest appended
// component by component. Nothing for a relative path, a ".." component, a link (even a dangling
// one) in the part still to be made, or an existing part that is no folder.
std::optional<fs::path> resolve_future_dir(std::string_view dir) {
  const fs::path lexical(dir);
  if (dir.empty() || !lexical.is_absolute()) return std::nullopt;
  std::vector<fs::path> parts;
  for (const auto& part : lexical) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  // The longest prefix whose every component exists (a dangling link counts as existing).
  fs::path existing = lexical.root_path();
  std::size_t i = 0;
  std::error_code ec;
  for (; i < parts.size(); ++i) {
    const auto st = fs::symlink_status(existing / parts[i], ec);
    if (ec || !fs::exists(st)) break;
    existing /= parts[i];
  }
  fs::path resolved = fs::canonical(existing, ec);
  if (ec) return std::nullopt;  // a dangling link or an unreadable folder
  if (!fs::is_directory(resolved, ec)) return std::nullopt;
  for (; i < parts.size(); ++i) resolved /= parts[i];
  return resolved;
}

}  // namespace

std::optional<std::string> require_picked_paths(PathSet& set, const std::vector<std::string>& paths) {
  std::lock_guard lock(set.mu);
  for (const auto& p : paths) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(p, ec);
    if (ec || !set.paths.contains(canonical)) return p;
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> resolve_picked_dir(PathSet& set, std::string_view dir) {
  auto resolved = resolve_future_dir(dir);
  if (!resolved) return std::unexpected(std::string(dir));
  std::lock_guard lock(set.mu);
  if (!below_picked(set.paths, *resolved)) return std::unexpected(std::string(dir));
  return std::move(*resolved);
}

std::optional<std::string> require_picked_dir(PathSet& set, std::string_view dir) {
  auto ok = resolve_picked_dir(set, dir);
  if (ok) return std::nullopt;
  return std::move(ok.error());
}

std::expected<fs::path, std::string> create_picked_dir(PathSet& set, std::string_view dir) {
  auto resolved = resolve_picked_dir(set, dir);
  if (!resolved) return resolved;
  std::error_code ec;
  fs::create_directories(*resolved, ec);
  if (ec) return std::unexpected(std::string(dir) + ": " + ec.message());
  // Made through the resolved path, so no link of the request was followed; a link someone put
  // in place meanwhile shows here.
  const fs::path now = fs::canonical(*resolved, ec);
  if (ec || now != *resolved) return std::unexpected(std::string(dir));
  std::lock_guard lock(set.mu);
  if (!below_picked(set.paths, now)) return std::unexpected(std::string(dir));
  return now;
}

bool record_picked(PathSet& set, const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  std::lock_guard lock(set.mu);
  set.paths.insert(std::move(canonical));
  return true;
}

}  // namespace nilvo::webd
