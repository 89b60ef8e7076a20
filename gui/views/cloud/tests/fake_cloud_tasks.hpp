#pragma once
// The cloud tab's tasks as a recorder: every call is kept with its arguments, and the test posts
// the answers itself (in any order, late ones included) through the tab's inbox.

#include "gui/views/cloud/cloud_tasks.hpp"

#include <memory>
#include <string>
#include <vector>

namespace nilvo::gui::views::testing {

struct FakeHandle final : CloudTaskHandle {
  bool cancelled = false;
  void cancel() override { cancelled = true; }
};

struct ListCall {
  std::string path;
  std::uint64_t generation;
};
struct OpCall {
  std::string kind;  // "mkdir", "rename", "remove"
  std::uint64_t op;
  std::string path, to, name;
  bool dir = false;
};
struct UploadCheckCall {
  std::vector<std::string> paths;
  bool folder;
  std::string dest;
};

class FakeCloudTasks final : public CloudTasks {
 public:
  int status_calls = 0;
  int quic_plane_calls = 0;
  std::vector<ListCall> lists;
  std::vector<OpCall> ops;
  std::vector<std::uint64_t> share_lists;
  std::vector<cloud::ShareRequest> created;
  std::vector<std::pair<std::string, cloud::ShareUpdate>> updated;
  std::vector<std::pair<std::uint64_t, std::string>> revoked;
  std::vector<bool> picks;
  std::vector<UploadCheckCall> checks;
  std::vector<UploadJobSpec> uploads;
  std::vector<DownloadJobSpec> downloads;
  std::vector<std::shared_ptr<FakeHandle>> handles;
  std::vector<JobCleanup> cleanups;
  int speedtests = 0, record_loads = 0, record_forgets = 0, dir_picks = 0;

  void status_task(CloudTaskArgs) override { ++status_calls; }
  void list(CloudTaskArgs, std::string path, std::uint64_t generation) override {
    lists.push_back({std::move(path), generation});
  }
  void mkdir(CloudTaskArgs, std::uint64_t op, std::string path, std::string name) override {
    ops.push_back({"mkdir", op, std::move(path), {}, std::move(name)});
  }
  void rename(CloudTaskArgs, std::uint64_t op, std::string from, std::string to, std::string name) override {
    ops.push_back({"rename", op, std::move(from), std::move(to), std::move(name)});
  }
  void remove(CloudTaskArgs, std::uint64_t op, std::string path, bool dir, std::string name) override {
    ops.push_back({"remove", op, std::move(path), {}, std::move(name), dir});
  }
  void shares_task(CloudTaskArgs, std::uint64_t generation) override { share_lists.push_back(generation); }
  void quic_plane_task(CloudTaskArgs) override { ++quic_plane_calls; }
  void create_share_task(CloudTaskArgs, cloud::ShareRequest request) override { created.push_back(std::move(request)); }
  void update_share_task(CloudTaskArgs, std::string token, cloud::ShareUpdate update) override {
    updated.emplace_back(std::move(token), std::move(update));
  }
  void revoke_share_task(CloudTaskArgs, std::uint64_t op, std::string token) override {
    revoked.emplace_back(op, std::move(token));
  }
  void pick(CloudTaskArgs, bool folder) override { picks.push_back(folder); }
  void pick_download_dir(CloudTaskArgs) override { ++dir_picks; }
  void cleanup(JobCleanup target) override { cleanups.push_back(std::move(target)); }
  void check_upload(CloudTaskArgs, std::vector<std::string> paths, bool folder, std::string dest) override {
    checks.push_back({std::move(paths), folder, std::move(dest)});
  }
  std::shared_ptr<CloudTaskHandle> upload(CloudTaskArgs, UploadJobSpec spec) override {
    uploads.push_back(std::move(spec));
    return handle();
  }
  std::shared_ptr<CloudTaskHandle> download(CloudTaskArgs, DownloadJobSpec spec) override {
    downloads.push_back(std::move(spec));
    return handle();
  }
  std::shared_ptr<CloudTaskHandle> speedtest(CloudTaskArgs, std::uint64_t, std::shared_ptr<Shared<std::string>>) override {
    ++speedtests;
    return handle();
  }
  void load_record(CloudTaskArgs) override { ++record_loads; }
  void forget_record(CloudTaskArgs) override { ++record_forgets; }

 private:
  std::shared_ptr<CloudTaskHandle> handle() {
    handles.push_back(std::make_shared<FakeHandle>());
    return handles.back();
  }
};

}  // namespace nilvo::gui::views::testing
