#pragma once
// Hosted-cloud uploads and downloads as jobs of the cloud job table (webd/cloud/cloud_state.hpp).
//
//   POST /api/cloud/upload {path, folder}   opens the native dialog (one dialog daemon-wide);
//        {cancelled, ok} | {ids, ok} | {confirmToken, conflicts:[{modified, name, size}],
//        needsConfirm, ok} when names in the cloud folder would be overwritten
//   POST /api/cloud/upload-confirm {token}  {ids, ok} | "nothing to confirm (expired)"
//   POST /api/cloud/download {path, name, dir, destDir, mode}   into a folder chosen with the
//        picker: {id, ok} | {name, needsConfirm, ok, size} when the file exists and `mode` is
//        neither "replace" nor "keepboth" | "refusing to save into a folder not chosen via the
//        file picker: <folder>"
//
// The targets, part files and placement of downloads are cloud/targets.hpp's, their file and
// folder fetches cloud/local_download.hpp's: a download writes a part file beside its target and
// puts it in place when complete, never over a file it was not asked to replace (a file that
// appeared at the target meanwhile stays, and the job fails with the text that says so). A
// local target that a running download writes is reserved: a second download to it gets
// another name ("keepboth"), a question, or the refusal below.

#include "cloud/client.hpp"
#include "core/strict_json.hpp"
#include "webd/cloud/cloud_state.hpp"
#include "webd/shell/routes.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace nilvo::webd {

inline constexpr std::string_view kNothingToConfirmText = "nothing to confirm (expired)";
inline constexpr std::string_view kTargetBusyText = "a download into this file is already running: ";
inline constexpr std::string_view kUnpickedUploadText = "refusing to upload a file not chosen via the file picker: ";

struct CloudUploadReq {
  std::string path;
  bool folder = false;
  static core::JsonResult<CloudUploadReq> read(const core::JsonNode& v);
};
struct ConfirmReq2 {
  std::string token;  // required
  static core::JsonResult<ConfirmReq2> read(const core::JsonNode& v);
};
struct CloudDownloadReq {
  std::string path, name;  // required
  bool dir = false;
  std::string dest_dir, mode;
  static core::JsonResult<CloudDownloadReq> read(const core::JsonNode& v);
};

// The cloud path of `name` inside the folder `dest` (leading and trailing "/" trimmed; the empty
// folder is the root).
std::string cloud_join(std::string_view dest, std::string_view name);

// One upload job per path, started on `ex`; their ids in path order.
std::vector<std::string> cloud_upload_job(std::shared_ptr<const WebdState> state, boost::asio::any_io_executor ex,
                                          const cloud::CloudClient& client, const std::vector<std::filesystem::path>& paths,
                                          const std::string& dest, bool folder);

void add_cloud_transfer_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
