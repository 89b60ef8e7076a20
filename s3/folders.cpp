/*
 * Moves whole folder trees between the local disk and an object store. Both directions first build
 * the complete file list, then set the progress total, take the address lanes and run one parallel
 * loop over the list; the name helpers at the top turn local paths into keys and keys into local
 * paths. The loop bodies share a FirstError and the transfer's cancel flag, and look at both
 * before they start a file. After the loop an error takes precedence over a cancel. The job tasks
 * at the end run one transfer and record its outcome unless it was cancelled.
 */
#include "s3/folders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <vector>

#include "core/text.hpp"
#include "runtime/parallel_for.hpp"
#include "s3/first_error.hpp"

namespace nilvo::s3 {
namespace fs = std::filesystem;

// Only the path is trimmed; the prefix is used as given. " /a/b/ " under "p" gives "p/a/b".
std::string join_key_path(std::string_view prefix, std::string_view path) {
  const std::string_view p = core::trim(core::trim_unicode_space(path), "/");
  if (p.empty()) return std::string(prefix);
  if (prefix.empty()) return std::string(p);
  return fmt::format("{}/{}", prefix, p);
}

// Empty segments add nothing, so an empty part or a doubled slash leaves no gap: {"a/", "",
// "/b//c"} gives "a/b/c".
std::string join_key_parts(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    std::size_t start = 0;
    while (start <= part.size()) {
      auto end = part.find('/', start);
      // The last segment has no slash after it: end is then size(), and start becomes size() + 1,
      // which ends the loop.
      if (end == std::string_view::npos) end = part.size();
      if (end > start) {
        if (!out.empty()) out.push_back('/');
        out.append(part.substr(start, end - start));
      }
      start = end + 1;
    }
  }
  return out;
}

std::string sanitize_download_name(std::string_view name) {
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  for (;;) {  // white space and dots at both ends, until none is left
    // Trimming one kind can expose the other: " . a . " becomes " a " in the first pass and "a" in
    // the second; the third changes nothing and ends the loop.
    const auto t = core::trim(core::trim_unicode_space(name), ".");
    if (t.size() == name.size()) break;
    name = t;
  }
  // A name of dots alone, such as "..", ends up here.
  if (name.empty()) return "download.bin";
  std::string out(name);
  // NUL is tested by itself because a string_view built from a literal stops at the first NUL and
  // so could not hold it.
  for (char& c : out)
    if (c == '\0' || std::string_view("\"*:<>?|").find(c) != std::string_view::npos) c = '_';
  return out;
}

std::optional<fs::path> download_entry_mapping(std::string_view key, std::string_view listing_prefix,
                                               const fs::path& destination) {
  // This is a plain text comparison: a listing prefix that is not empty has to end in "/", or
  // "ab/x" would count as lying below "a".
  if (!key.starts_with(listing_prefix) || key.size() == listing_prefix.size()) return std::nullopt;
  const std::string_view relative = key.substr(listing_prefix.size());
  const auto last = relative.rfind('/');
  if (relative.substr(last == std::string_view::npos ? 0 : last + 1) == ".keep") return std::nullopt;
  // Each segment becomes one level: "p/a//b.txt" with the listing prefix "p/" lands at a/b.txt
  // below the destination. A ".." segment is replaced by "download.bin", so it does not climb a
  // level.
  fs::path local = destination;
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) local /= sanitize_download_name(relative.substr(start, end - start));
    start = end + 1;
  }
  return local;
}

// With `parallel` 16 this gives {8, 16}, or {1, 16} for S3 with interfaces; with 0 it gives {1,
// 1}.
std::pair<std::size_t, std::size_t> folder_concurrency(const StorageClient& integration) {
  const std::size_t per_file = std::max<std::size_t>(integration.parallel, 1);
  if (!integration.interfaces.empty() && integration.kind == BackendKind::S3) return {1, per_file};
  return {std::clamp<std::size_t>(integration.parallel, 1, 8), per_file};
}

namespace {

TransferOptions per_file_options(std::size_t parallel) {
  TransferOptions options;
  options.parallelism = std::max<std::size_t>(parallel, 1);
  return options;
}

}  // namespace

std::expected<std::size_t, std::string> download_folder(const StorageClient& integration, std::string_view folder,
                                                        const fs::path& destination, const ProgressFn& progress_fn,
                                                        TransferProgress* progress, PlacementGate* gate) {
  // Stands in when the caller passes no progress, so the code below can use p without a null test.
  TransferProgress own;
  TransferProgress& p = progress ? *progress : own;
  const std::string remote = join_key_path(integration.prefix, folder);
  // The closing slash keeps "photos" from also matching "photos2/x". An empty remote lists from
  // the top of the bucket.
  const std::string under = remote.empty() ? std::string() : remote + "/";
  auto page = integration.store->list(under);
  if (!page) return std::unexpected(page.error());
  if (page->objects.empty()) return std::unexpected(fmt::format("no objects under '{}'", folder));
  struct Planned {
    std::string key;
    fs::path target;
    std::uint64_t size;
  };
  std::vector<Planned> plan;
  std::uint64_t total = 0;
  // Keys that sanitise to one local path would write one file twice: refused before anything
  // is written.
  std::map<fs::path, std::string> taken;
  // The whole plan is made before the first transfer. "a?.txt" and "a*.txt" both become "a_.txt",
  // and the failed emplace still gives the earlier entry, so the error can name both keys.
  for (const auto& object : page->objects) {
    total += object.size;
    auto target = download_entry_mapping(object.key, under, destination);
    if (!target) continue;
    if (auto [it, fresh] = taken.emplace(*target, object.key); !fresh)
      return std::unexpected(
          fmt::format("'{}' and '{}' would both be saved as {}", it->second, object.key, target->string()));
    plan.push_back({object.key, std::move(*target), object.size});
  }
  p.total = total;
  // One set of address lanes for every file: their connections stay open from file to file.
  auto lanes = interface_lanes(integration);
  if (!lanes) return std::unexpected(lanes.error());
  FirstError error;
  // Finished files are flushed to disk and renamed in batches, not one flush per file.
  DeferredCommits commits;
  const auto [files_at_once, per_file] = folder_concurrency(integration);
  // Bodies may run at the same time, so progress_fn has to bear calls from several threads. After
  // a failure or a cancel the remaining indexes return at once.
  runtime::parallel_for(plan.size(), files_at_once, [&](std::size_t i, std::size_t) {
    if (error.failed() || p.cancel.load()) return;
    auto options = per_file_options(per_file);
    options.spread = *lanes;
    options.known_size = plan[i].size;  // the listing's size: no HEAD per file
    options.commits = &commits;
    options.gate = gate;
    if (auto done = download_object(integration, plan[i].key, plan[i].target, options, &p); !done)
      return error.set(done.error());
    if (progress_fn) progress_fn(p.bytes.load(), total);
  });
  // Runs even after a failed download, so files already finished are still committed. A commit
  // error is kept only if no download failed before it.
  if (auto committed = commits.finish(); !committed) error.set(committed.error());
  if (auto failed = error.take()) return std::unexpected(*failed);
  if (p.cancel.load()) return std::unexpected(fmt::format("download {}: cancelled", folder));
  // Counts the planned files; keys that the mapping left out are not in it.
  return plan.size();
}

namespace {

// `path` opens the file as the disk names it, while `relative` is text for the key, in which bytes
// that are not UTF-8 have been replaced.
struct LocalFile {
  fs::path path;
  std::string relative;  // "/"-joined below the folder
  std::uint64_t size;
};

// Every file below `local`, depth first: links are left out, and so are folders without any
// entry and entries that are neither file nor folder, each told in `left_out`. A folder that
// cannot be listed fails with "read <that folder>: <why>", an entry that cannot be read with
// "read entry: <why>".
std::expected<void, std::string> walk_folder(const fs::path& local, std::vector<LocalFile>& files,
                                             std::vector<LeftOut>& left_out) {
  // An explicit stack in place of recursion, so deep trees do not use up the call stack. Each
  // entry pairs a folder with its path relative to the root, which is empty for the root itself.
  std::vector<std::pair<fs::path, std::string>> stack{{local, std::string()}};
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(fmt::format("read {}: {}", dir.string(), ec.message()));
    bool any = false;
    // The iterator is advanced by hand because a range-based for would throw on a read error. A
    // failed increment ends the loop, and the test after it reports the error.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      any = true;
      const std::string name = core::lossy_utf8(it->path().filename().string());
      std::string relative = prefix.empty() ? name : prefix + "/" + name;
      std::error_code entry_ec;
      // symlink_status looks at the link and not at its target, so a linked folder is never
      // entered and a link back to a parent cannot make the walk endless.
      const auto status = it->symlink_status(entry_ec);
      if (entry_ec) return std::unexpected(fmt::format("read entry: {}", entry_ec.message()));
      if (fs::is_symlink(status)) {
        left_out.push_back({std::move(relative), LeftOut::Kind::Link});
      } else if (fs::is_directory(status)) {
        stack.emplace_back(it->path(), std::move(relative));
      } else if (fs::is_regular_file(status)) {
        const std::uint64_t size = it->file_size(entry_ec);
        if (entry_ec) return std::unexpected(fmt::format("read entry: {}", entry_ec.message()));
        files.push_back({it->path(), std::move(relative), size});
      } else {
        left_out.push_back({std::move(relative), LeftOut::Kind::Special});
      }
    }
    if (ec) return std::unexpected(fmt::format("read entry: {}", ec.message()));
    // An empty root is not recorded here; upload_folder reports it as having no files. A folder
    // that holds only links is not empty, as `any` is set for every entry.
    if (!any && !prefix.empty()) left_out.push_back({std::move(prefix), LeftOut::Kind::EmptyFolder});
  }
  return {};
}

}  // namespace

std::expected<std::size_t, std::string> upload_folder(const StorageClient& integration, const fs::path& local,
                                                      std::string_view dest, const ProgressFn& progress_fn,
                                                      TransferProgress* progress, std::string_view remote_name,
                                                      std::vector<LeftOut>* left_out) {
  TransferProgress own;
  TransferProgress& p = progress ? *progress : own;
  const fs::path normal = fs::absolute(local).lexically_normal();
  // Normalising "." or "photos/" leaves a trailing slash and thus an empty filename, so the name
  // comes from the parent path: "/home/u/" gives "u". For "/" the name stays empty, and
  // join_key_parts drops it.
  const std::string folder_name =
      !remote_name.empty()        ? std::string(remote_name)
      : normal.filename().empty() ? normal.parent_path().filename().string()
                                  : normal.filename().string();
  std::vector<LocalFile> files;
  std::vector<LeftOut> skipped;
  if (auto walked = walk_folder(local, files, skipped); !walked) return std::unexpected(walked.error());
  // Handed over before the test for no files, so the caller learns what was left out even when
  // that error follows.
  if (left_out) *left_out = std::move(skipped);
  if (files.empty()) return std::unexpected(fmt::format("{} has no files to upload", local.string()));
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  p.total = total;
  auto lanes = interface_lanes(integration);
  if (!lanes) return std::unexpected(lanes.error());
  FirstError error;
  const auto [files_at_once, per_file] = folder_concurrency(integration);
  // One set of options serves all files, since nothing in it differs from file to file.
  auto options = per_file_options(per_file);
  options.spread = std::move(*lanes);
  runtime::parallel_for(files.size(), files_at_once, [&](std::size_t i, std::size_t) {
    if (error.failed() || p.cancel.load()) return;
    // With the prefix "p", an empty dest, the folder "photos" and the file "x/1.jpg", the key is
    // "p/photos/x/1.jpg".
    const std::string key = join_key_parts({integration.prefix, dest, folder_name, files[i].relative});
    if (auto put = upload_file(integration, files[i].path, key, options, &p); !put) return error.set(put.error());
    if (progress_fn) progress_fn(p.bytes.load(), total);
  });
  if (auto failed = error.take()) return std::unexpected(*failed);
  if (p.cancel.load()) return std::unexpected(fmt::format("upload {}: cancelled", local.string()));
  return files.size();
}

// The client and the texts are the task's own copies, but `jobs` and `progress` are references and
// must outlive the call.
void download_stream_task(StorageClient integration, std::string folder, std::string label, fs::path destination,
                          StorageJobs& jobs, std::string job_id, ProgressFn job_progress, TransferProgress& progress) {
  auto saved = download_folder(integration, folder, destination, job_progress, &progress);
  // Tested before the result: a cancelled transfer also comes back as an error, which must not be
  // recorded as a failure.
  if (progress.cancel.load()) return;
  if (!saved) return jobs.finish_storage_job(job_id, std::unexpected(saved.error()));
  jobs.finish_storage_job(job_id, fmt::format("Saved {} object(s) from {}/ \xE2\x86\x92 {}", *saved, label,
                                              destination.string()));
}

// Follows the same order as download_stream_task. It passes no remote_name and no left_out, so the
// folder keeps its own name and skipped entries are not reported.
void upload_stream_task(StorageClient integration, fs::path local, std::string dest, std::string label,
                        StorageJobs& jobs, std::string job_id, ProgressFn job_progress, TransferProgress& progress) {
  auto sent = upload_folder(integration, local, dest, job_progress, &progress);
  if (progress.cancel.load()) return;
  if (!sent) return jobs.finish_storage_job(job_id, std::unexpected(sent.error()));
  jobs.finish_storage_job(job_id, fmt::format("Uploaded {} file(s) from {}/", *sent, label));
}

}  // namespace nilvo::s3
