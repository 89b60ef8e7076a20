// Drive look-ups, listings, folders, deletion and moves.

#include <nlohmann/json.hpp>

#include "auth/signin_http.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "drive/client.hpp"
#include "s3/store.hpp"

namespace nilvo::drive {

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

std::string files_url(const DriveClient& client, const Query& query) {
  return client.endpoints().api + "/files?" + auth::encode_form(query);
}

std::string strip_slashes(std::string_view path) { return std::string(core::trim(path, "/")); }

// The leading " and " lets the clause be appended to a finished query; Any adds nothing.
std::string kind_clause(DriveKind kind) {
  switch (kind) {
    case DriveKind::Folder: return " and mimeType = '" + std::string(kFolderMime) + "'";
    case DriveKind::File: return " and mimeType != '" + std::string(kFolderMime) + "'";
    case DriveKind::Any: break;
  }
  return {};
}

// The pair holds the files of one page and the token of the next, which is empty on the last page.
std::expected<std::pair<std::vector<FileMeta>, std::string>, std::string> list_request(const DriveClient& client,
                                                                                        const Query& query) {
  const std::string url = files_url(client, query);
  auto reply = drive_send(client, [&] { return make_request("GET", url); }, drive_options(), "files.list");
  if (!reply) return std::unexpected(reply.error());
  return read_file_list(*reply, "files.list");
}

}  // namespace

// Makes a value fit inside a single-quoted query literal. Backslashes must be doubled before
// quotes are escaped: "it's" becomes "it\'s". In the reverse order the backslash added for the
// quote would itself be doubled, and the quote would end the literal early.
std::string drive_query_escape(std::string_view value) {
  std::string doubled;
  for (const char c : value) {
    if (c == '\\') doubled += "\\\\";
    else doubled.push_back(c);
  }
  std::string out;
  for (const char c : doubled) {
    if (c == '\'') out += "\\'";
    else out.push_back(c);
  }
  return out;
}

// Drive sends sizes as decimal text. No value means that the item has none, which callers must
// keep apart from a real size of 0.
std::optional<std::uint64_t> size_bytes(const FileMeta& meta) {
  if (!meta.size) return std::nullopt;
  return core::env::parse_u64(*meta.size);
}

std::expected<std::optional<FileMeta>, std::string> drive_find_child(const DriveClient& client, const std::string& parent_id,
                                                                     const std::string& name, DriveKind kind) {
  // Yields, for example, name = 'a.txt' and 'ID' in parents and trashed = false, plus the kind
  // clause. Both values are escaped because a name may contain quotes.
  const std::string q = "name = '" + drive_query_escape(name) + "' and '" + drive_query_escape(parent_id) +
                        "' in parents and trashed = false" + kind_clause(kind);
  auto page = list_request(client, {{"q", q}, {"pageSize", "2"}, {"fields", "files(id,name,mimeType,size,modifiedTime)"}});
  if (!page) return std::unexpected(page.error());
  if (page->first.empty()) return std::optional<FileMeta>{};
  // Drive allows several items of the same name in one folder; the first one in the reply is taken
  // and the others go unnoticed.
  return std::optional<FileMeta>(std::move(page->first.front()));
}

std::expected<std::vector<FileMeta>, std::string> drive_list(const DriveClient& client, const std::string& parent_id) {
  std::vector<FileMeta> all;
  std::string token;
  const std::string q = "'" + drive_query_escape(parent_id) + "' in parents and trashed = false";
  for (;;) {
    Query query{{"q", q}, {"pageSize", "1000"}, {"fields", "nextPageToken,files(id,name,mimeType,size,modifiedTime)"}};
    // The first request goes out without a token; each later one repeats the same query with the
    // token of the page before.
    if (!token.empty()) query.emplace_back("pageToken", token);
    auto page = list_request(client, query);
    // One failed page fails the whole listing, so a caller never mistakes a partial list for a
    // complete one.
    if (!page) return std::unexpected(page.error());
    for (auto& f : page->first) all.push_back(std::move(f));
    if (page->second.empty()) return all;
    token = std::move(page->second);
  }
}

// Finds the id of an item without creating anything. An empty optional means not found, and an
// error means that the search itself failed. The root also gives an empty optional here, unlike in
// drive_ensure_folder, and this keeps deletion and moves away from it.
std::expected<std::optional<std::string>, std::string> drive_resolve_path(const DriveClient& client,
                                                                          std::string_view path, DriveKind kind) {
  const std::string stripped = strip_slashes(path);
  if (stripped.empty()) return std::optional<std::string>{};
  if (auto hit = client.folder_cache_lookup(stripped, kind)) return hit;
  const auto [parent, name] = s3::split_key_name(stripped);
  auto parent_id = drive_ensure_folder(client, parent, false);
  if (!parent_id) return std::unexpected(parent_id.error());
  // A missing parent folder settles the matter: the item can't exist, and no further request is
  // sent.
  if (!*parent_id) return std::optional<std::string>{};
  auto child = drive_find_child(client, **parent_id, name, kind);
  if (!child) return std::unexpected(child.error());
  if (!*child) return std::optional<std::string>{};
  // The kind stored is the one Drive reported, not the one asked for, so an Any look-up still
  // leaves a correct folder mark behind.
  client.folder_cache_insert(stripped, (*child)->id, (*child)->is_folder());
  return std::optional<std::string>((*child)->id);
}

// Walks the path from the root one component at a time and returns the id of the last folder. With
// create unset, a missing folder gives an empty optional; with it set, missing folders are made on
// the way.
std::expected<std::optional<std::string>, std::string> drive_ensure_folder(const DriveClient& client,
                                                                          std::string_view path, bool create) {
  using Result = std::expected<std::optional<std::string>, std::string>;
  const std::string stripped = strip_slashes(path);
  if (stripped.empty()) return std::optional<std::string>("root");
  if (auto hit = client.folder_cache_lookup(stripped, DriveKind::Folder)) return hit;
  std::unique_lock<std::mutex> lock;
  if (create) {
    // Creators take turns, because two threads that both found a folder missing would each make
    // one, and Drive would keep both under the same name. The lock is held until the function
    // returns, requests included. The cache is asked again since another thread may have made the
    // folder during the wait.
    lock = std::unique_lock(client.folder_lock());
    if (auto hit = client.folder_cache_lookup(stripped, DriveKind::Folder)) return hit;
  }
  std::string parent = "root";
  std::string prefix;
  std::size_t start = 0;
  // For "a//b" the components are "a", "" and "b"; the empty one is skipped, so the prefixes are
  // "a" and "a/b". After the last component start is size + 1, which ends the loop.
  while (start <= stripped.size()) {
    auto end = stripped.find('/', start);
    if (end == std::string::npos) end = stripped.size();
    const std::string component = stripped.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    prefix = prefix.empty() ? component : prefix + "/" + component;
    // Each level tries the cache first, so requests are spent only on the levels not yet known.
    if (auto hit = client.folder_cache_lookup(prefix, DriveKind::Folder)) {
      parent = std::move(*hit);
      continue;
    }
    auto found = drive_find_child(client, parent, component, DriveKind::Folder);
    if (!found) return Result(std::unexpected(found.error()));
    if (*found) {
      client.folder_cache_insert(prefix, (*found)->id, true);
      parent = (*found)->id;
      continue;
    }
    // Without create the first gap ends the walk, as nothing can lie below a missing folder.
    if (!create) return std::optional<std::string>{};
    // The braces around parent make a JSON array with one id, the form Drive expects for parents.
    const std::string body =
        nlohmann::json{{"mimeType", kFolderMime}, {"name", component}, {"parents", {parent}}}.dump();
    const std::string url = client.endpoints().api + "/files?fields=id";
    auto reply = drive_send(
        client,
        [&] {
          return make_request("POST", url, {{"Content-Type", "application/json"}}, body);
        },
        drive_options(), "files.create (folder)");
    if (!reply) return Result(std::unexpected(reply.error()));
    auto id = drive_read_id(*reply, "files.create (folder)");
    if (!id) return Result(std::unexpected(id.error()));
    // Cached before going one level deeper: if a later level fails, the folders made so far
    // remain, and the next call continues from them.
    client.folder_cache_insert(prefix, *id, true);
    parent = std::move(*id);
  }
  return std::optional<std::string>(std::move(parent));
}

std::expected<void, std::string> drive_make_folder(const DriveClient& client, std::string_view path) {
  // An empty path means the root, which is there already, so the call succeeds without a request.
  auto folder = drive_ensure_folder(client, path, true);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::unexpected(std::string("could not create the folder"));
  return {};
}

std::expected<std::vector<WalkEntry>, std::string> drive_walk_folder(const DriveClient& client, std::string_view path) {
  const std::string stripped = strip_slashes(path);
  auto root = drive_ensure_folder(client, stripped, false);
  if (!root) return std::unexpected(root.error());
  std::vector<WalkEntry> out;
  if (!*root) return out;
  // An explicit stack replaces recursion, so deep trees don't use up the call stack. The folder
  // found last is visited first, so the result comes in no sorted order.
  std::vector<std::pair<std::string, std::string>> stack{{stripped, **root}};
  while (!stack.empty()) {
    // The entry is moved out before pop_back destroys it; the pushes further down may also
    // reallocate the stack.
    auto [folder, id] = std::move(stack.back());
    stack.pop_back();
    auto children = drive_list(client, id);
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children) {
      // Paths stay relative to the Drive root, not to the starting folder: walking "docs" yields
      // "docs/a.txt". The cache insert has to come before the path is moved away.
      std::string child_path = folder.empty() ? child.name : folder + "/" + child.name;
      client.folder_cache_insert(child_path, child.id, child.is_folder());
      // Folders are only queued, so one without files below it leaves no trace in the result.
      if (child.is_folder()) stack.emplace_back(std::move(child_path), child.id);
      else out.push_back({std::move(child_path), size_bytes(child).value_or(0)});
    }
  }
  return out;
}

std::expected<void, std::string> drive_delete(const DriveClient& client, const std::string& id) {
  const std::string url = client.endpoints().api + "/files/" + id;
  auto reply = drive_send(client, [&] { return make_request("DELETE", url); },
                          drive_options(), "files.delete");
  if (!reply) return std::unexpected(reply.error());
  // An answered request is not yet a successful one: the status must be checked here, because no
  // reply reader does it for a deletion.
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(http_error_text("files.delete", reply->status, reply->body));
  return {};
}

std::expected<void, std::string> drive_move(const DriveClient& client, std::string_view from, std::string_view to) {
  const std::string source = strip_slashes(from);
  const std::string target = strip_slashes(to);
  auto id = drive_resolve_path(client, source, DriveKind::Any);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected("no such file in Drive: " + source);
  const auto [old_parent_path, old_name] = s3::split_key_name(source);
  const auto [new_parent_path, new_name] = s3::split_key_name(target);
  // Tested before any folder is made or anything is sent, so a target without a name changes
  // nothing.
  if (new_name.empty()) return std::unexpected(std::string("no object key given"));
  // A rename in place asks for no folder: only a move looks its parents up (and makes the new one).
  std::string url = client.endpoints().api + "/files/" + **id + "?fields=id";
  // "a/x.txt" to "a/y.txt" shares the parent "a" and only changes the name. "a/x.txt" to "b/y.txt"
  // also swaps parents.
  if (old_parent_path != new_parent_path) {
    auto old_parent = drive_ensure_folder(client, old_parent_path, false);
    if (!old_parent) return std::unexpected(old_parent.error());
    // The destination folder is made before the item moves, so it stays behind if the request
    // below fails.
    auto new_parent = drive_ensure_folder(client, new_parent_path, true);
    if (!new_parent) return std::unexpected(new_parent.error());
    if (!*new_parent) return std::unexpected(std::string("could not create the destination folder"));
    // Name and parents change in one PATCH, so the item keeps its id and content and is never seen
    // half moved.
    url += "&" + auth::encode_form(Query{{"addParents", **new_parent}, {"removeParents", old_parent->value_or("root")}});
  }
  const std::string body = nlohmann::json{{"name", new_name}}.dump();
  auto reply = drive_send(
      client, [&] { return make_request("PATCH", url, {{"Content-Type", "application/json"}}, body); }, drive_options(),
      "files.update (rename)");
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) return std::unexpected(http_error_text("rename", reply->status, reply->body));
  // The cache follows the item: its old path and everything below are forgotten, the new path
  // keeps its id with the folder mark the old one had.
  const bool was_folder = client.folder_cache_lookup(source, DriveKind::Folder).has_value();
  client.folder_cache_forget(source);
  client.folder_cache_insert(target, **id, was_folder);
  return {};
}

}  // namespace nilvo::drive
