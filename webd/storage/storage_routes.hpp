#pragma once
// The storage integrations' routes under /api/s3/: the provider catalogue, the saved profiles
// (secrets in the keychain or the sealed secrets store, never in a reply), the connection test,
// bucket creation, the one connection (connect, cancel, disconnect, state), and browsing and
// transfers on it (list, mkdir, rename, rm, uploads and downloads as jobs with progress and
// cancel, the speed probe and the autotune).
//
// Every POST route reads its JSON body first (its refusals: webd/shell/json_body.hpp), then checks
// the CSRF header (403 "missing or invalid CSRF token"), then acts. Expected failures are
// status 200 {"error", "missing", "ok": false} (storage_error_reply).
//
// Local-folder integrations take only folders chosen with the picker (or seeded at start):
// save, test and connect refuse any other with kUnpickedFolderText + the folder.

#include "core/strict_json.hpp"
#include "net/http_reply.hpp"
#include "s3/browse.hpp"
#include "s3/profiles.hpp"
#include "s3/storage_state.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/shell/routes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::webd {

inline constexpr std::string_view kUnpickedFolderText = "refusing to use a folder not chosen via the file picker: ";

using s3::StorageConnection;

// {"error": text, "missing": is_missing_bucket_error(text), "ok": false}, status 200.
net::HttpResponse storage_error_reply(std::string_view text);

struct ListReq {
  std::string prefix;
  static core::JsonResult<ListReq> read(const core::JsonNode& v);
};
struct MkdirReq {
  std::string sub;  // required
  static core::JsonResult<MkdirReq> read(const core::JsonNode& v);
};
struct RenameReq {
  std::string from;  // required
  std::string to;    // required
  static core::JsonResult<RenameReq> read(const core::JsonNode& v);
};
struct RmReq {
  std::string key;
  bool recursive = false;
  std::string sub;
  static core::JsonResult<RmReq> read(const core::JsonNode& v);
};
struct CancelReq {
  std::string id;
  static core::JsonResult<CancelReq> read(const core::JsonNode& v);
};
struct UploadReq {
  std::string sub;
  std::string local_path;
  std::uint64_t parallelism = 8;
  std::vector<std::string> interfaces;
  bool folder = false;
  static core::JsonResult<UploadReq> read(const core::JsonNode& v);
};
struct DownloadReq {
  std::string name;  // required
  std::string key;
  std::string dest_dir;
  bool recursive = false;
  std::uint64_t parallelism = 8;
  std::vector<std::string> interfaces;
  std::string sub;
  static core::JsonResult<DownloadReq> read(const core::JsonNode& v);
};

// The profile a save (or a test) describes: values trimmed, the prefix without "/" at either
// end, a fresh "s3-..." id when the request's is blank.
s3::Profile profile_from_save_req(const SaveReq& req);

// The catalogue as GET /api/s3/providers lists it (google-drive only with the Drive client set).
nlohmann::json provider_catalogue_json();

// One folder level and the first request of a new connection live in s3/browse.hpp.
using ListEntry = s3::StorageEntry;
using s3::drive_about;
using s3::list_folder;

void add_storage_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
