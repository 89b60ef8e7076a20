#pragma once
// The cloud tab's background work behind one interface: each call starts one piece of work that
// posts exactly one message into the inbox it is given (a stopped job posts nothing). The live
// form runs on the app's runtime over the hosted cloud client (cloud_tasks_live.cpp); the tests
// put a fake in its place.

#include "cloud/client.hpp"
#include "cloud/files.hpp"
#include "gui/views/cloud/cloud_tab.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nilvo::gui::views {

struct CloudTaskArgs {
  cloud::CloudClient client;
  std::shared_ptr<CloudInbox> result_tx;
};

struct UploadJobSpec {
  std::uint64_t id = 0;
  std::string local;
  std::string name;    // the job's name (the local item's)
  std::string dest;    // the cloud folder it goes into
  std::string remote;  // a file's cloud path
  bool folder = false;
  std::shared_ptr<Shared<JobProgress>> progress;
};

struct DownloadJobSpec {
  std::uint64_t id = 0;
  CloudRow row;
  std::string destination;  // the local target asked for
  cloud::ConflictMode mode = cloud::ConflictMode::ask;
  std::shared_ptr<Shared<JobProgress>> progress;
  std::shared_ptr<Shared<std::optional<JobCleanup>>> cleanup;  // the partial target, once chosen
};

class CloudTasks {
 public:
  virtual ~CloudTasks() = default;
  virtual void status_task(CloudTaskArgs args) = 0;                                               // StatusLoaded
  virtual void list(CloudTaskArgs args, std::string path, std::uint64_t generation) = 0;    // ListingLoaded
  virtual void mkdir(CloudTaskArgs args, std::uint64_t op, std::string path, std::string name) = 0;  // OpFinished
  virtual void rename(CloudTaskArgs args, std::uint64_t op, std::string from, std::string to, std::string name) = 0;
  virtual void remove(CloudTaskArgs args, std::uint64_t op, std::string path, bool dir, std::string name) = 0;
  virtual void shares_task(CloudTaskArgs args, std::uint64_t generation) = 0;                     // SharesLoaded
  virtual void quic_plane_task(CloudTaskArgs args) = 0;                                           // QuicPlaneLoaded
  virtual void create_share_task(CloudTaskArgs args, cloud::ShareRequest request) = 0;            // ShareMade
  virtual void update_share_task(CloudTaskArgs args, std::string token, cloud::ShareUpdate update) = 0;  // ShareUpdated
  virtual void revoke_share_task(CloudTaskArgs args, std::uint64_t op, std::string token) = 0;    // ShareRevoked
  // The native dialog (on the blocking pool: the window keeps drawing): FilesPicked.
  virtual void pick(CloudTaskArgs args, bool folder) = 0;
  // The folder dialog of the "Save to:" row: DownloadDirPicked.
  virtual void pick_download_dir(CloudTaskArgs args) = 0;
  // Which picked names the cloud folder `dest` holds, asked of the server: UploadChecked.
  virtual void check_upload(CloudTaskArgs args, std::vector<std::string> paths, bool folder, std::string dest) = 0;
  // JobFinished (DownloadAsk when the destination is taken and the mode is ask).
  virtual std::shared_ptr<CloudTaskHandle> upload(CloudTaskArgs args, UploadJobSpec spec) = 0;
  virtual std::shared_ptr<CloudTaskHandle> download(CloudTaskArgs args, DownloadJobSpec spec) = 0;
  // A cancelled download's partial target removed (after one turn of the scheduler, on the
  // blocking pool); posts nothing.
  virtual void cleanup(JobCleanup target) = 0;
  // SpeedtestFinished; the phase text is kept in `phase` while it runs.
  virtual std::shared_ptr<CloudTaskHandle> speedtest(CloudTaskArgs args, std::uint64_t streams,
                                                     std::shared_ptr<Shared<std::string>> phase) = 0;
  // RecordLoaded for the client's base URL: the stored record, or after removing it.
  virtual void load_record(CloudTaskArgs args) = 0;
  virtual void forget_record(CloudTaskArgs args) = 0;
};

// The live tasks on `runtime`.
std::shared_ptr<CloudTasks> live_cloud_tasks(std::shared_ptr<runtime::Runtime> runtime);

// The texts the tasks end with.
std::string upload_done_text(const std::string& name);
std::string folder_upload_done_text(std::uint64_t files, const std::string& name);
// A file the storage quota refused: its name and size, and what is free of the plan's storage
// when the refusal says (the words alone when it gives no figures).
std::string upload_quota_text(const std::string& name, std::uint64_t size, const cloud::CloudError& refusal);
std::string download_done_text(const std::string& name, const std::string& target);
std::string folder_download_done_text(std::uint64_t files, const std::string& name, const std::string& target);

}  // namespace nilvo::gui::views
