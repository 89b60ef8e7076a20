// The cloud tab's live tasks: coroutines on the app's runtime over the hosted cloud client, each
// posting one message. Downloads are staged in a partial target beside their destination and
// put in place whole, never over what appeared meanwhile unless the user chose to replace it
// (cloud/staged_download.hpp); the destination checks and the free-name search run on the
// blocking pool, never on the window's thread.

#include "cloud/files.hpp"
#include "cloud/quic_upload.hpp"
#include "cloud/staged_download.hpp"
#include "cloud/speedtest.hpp"
#include "cloud/state.hpp"
#include "cloud/targets.hpp"
#include "cloud/transfer.hpp"
#include "core/io_error.hpp"
#include "core/placement.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/views/cloud/cloud_tasks.hpp"
#include "platform/file_picker.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "s3/store.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <sstream>

namespace nilvo::gui::views {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string upload_done_text(const std::string& name) {
  return fill_placeholders(tr("s3.uploaded"), {{"{name}", name}});
}
std::string folder_upload_done_text(std::uint64_t files, const std::string& name) {
  const std::string n = std::to_string(files);
  return fill_placeholders(tr("s3.uploaded_folder"), {{"{n}", n}, {"{name}", name}});
}
// Words a quota refusal with two texts: the plain one when the refusal carries no limit, the full
// one with free and total storage otherwise. With a limit of 100, 70 used and a file of 50, the
// full text gets size 50, free 30 and limit 100, each passed through format_size.
std::string upload_quota_text(const std::string& name, std::uint64_t size, const cloud::CloudError& refusal) {
  // format_size is handed a signed 64-bit count, so larger unsigned values are capped at INT64_MAX
  // first; a plain cast would turn them negative.
  const auto bytes = [](std::uint64_t n) { return format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX))); };
  // A limit of zero stands for "no figures given", so free and limit are left out of the text
  // instead of being shown as zero.
  if (refusal.limit == 0) {
    return fill_placeholders(tr("cloud.err_quota_file_plain"), {{"{name}", name}, {"{size}", bytes(size)}});
  }
  // The subtraction is unsigned, so usage at or over the limit has to be caught first: limit 100
  // with 120 used gives 0 free, where a bare subtraction would wrap to a huge number.
  const std::uint64_t free = refusal.limit > refusal.used ? refusal.limit - refusal.used : 0;
  return fill_placeholders(tr("cloud.err_quota_file"),
                           {{"{name}", name}, {"{size}", bytes(size)}, {"{free}", bytes(free)}, {"{limit}", bytes(refusal.limit)}});
}

std::string download_done_text(const std::string& name, const std::string& target) {
  return fill_placeholders(tr("s3.saved"), {{"{name}", name}, {"{dir}", target}});
}
std::string folder_download_done_text(std::uint64_t files, const std::string& name, const std::string& target) {
  const std::string n = std::to_string(files);
  return fill_placeholders(tr("s3.saved_folder"), {{"{n}", n}, {"{name}", name}, {"{dir}", target}});
}

namespace {

// Owns the spawned task for the jobs that can be stopped: uploads, downloads and speed tests. The
// caller sees only the CloudTaskHandle interface.
class TaskHandle final : public CloudTaskHandle {
 public:
  explicit TaskHandle(runtime::Task<void> task) : task_(std::move(task)) {}
  // Only asks the task to stop and does not wait for it to unwind, which is why cleanup() gives
  // the scheduler a turn before it removes a partial target.
  void cancel() override { task_.abort(); }

 private:
  runtime::Task<void> task_;
};

// Adapts a job's progress cell to the callback the transfers take. The callback shares ownership
// of the cell, and each report replaces the last, so a reader sees the latest pair and no history.
// The cell must not be null: it is dereferenced without a test.
cloud::ProgressFn progress_fn(std::shared_ptr<Shared<JobProgress>> cell) {
  return [cell = std::move(cell)](std::uint64_t done, std::uint64_t total) { cell->set(JobProgress{done, total}); };
}

std::string op_text(std::string_view key, const std::string& name) {
  return fill_placeholders(tr(key), {{"{name}", name}});
}

// Builds the one message for mkdir, rename and remove. The bool marks failure: success gets the
// text under `key` with the name filled in, failure gets the words for the error, and `name` is
// then unused. `op` goes back unchanged so the receiver can match the answer to its request.
OpFinished op_result(std::uint64_t op, const cloud::CloudResult<void>& r, std::string_view key, const std::string& name) {
  return r ? OpFinished{op, false, op_text(key, name)} : OpFinished{op, true, cloud_error_words(r.error())};
}

// By reference: a by-value result moved into a coroutine frame reads as uninitialized to GCC 12
// at -O2 (-Wmaybe-uninitialized in the release build).
template <class T>
std::expected<T, std::string> as_text(cloud::CloudResult<T>&& r) {
  if (r) return std::move(*r);
  return std::unexpected(cloud_error_words(r.error()));
}
// The void case needs its own overload because there is no value to move out of the result.
// Overload resolution prefers this non-template to the template above, whose body would not
// compile for void.
std::expected<void, std::string> as_text(cloud::CloudResult<void>&& r) {
  if (r) return {};
  return std::unexpected(cloud_error_words(r.error()));
}

// --- uploads ------------------------------------------------------------------------------------

asio::awaitable<void> upload_task(CloudTaskArgs args, UploadJobSpec spec) {
  // Both parameters are taken by value so that they live in the coroutine frame; the spec's
  // strings are still needed after the waits below. A folder job uses `dest` and derives its own
  // cloud path, while a file job uses `remote` as given.
  const auto progress = progress_fn(spec.progress);
  JobFinished done;
  if (spec.folder) {
    std::string folder_name = cloud::final_name(fs::path(spec.local));
    if (folder_name.empty()) folder_name = "folder";
    auto uploading = cloud::upload_folder(args.client, spec.local, s3::join_key_prefix(spec.dest, folder_name), progress);
    auto sent = co_await std::move(uploading);
    // The folder upload returns the number of files sent, and its error is already text, so it is
    // moved straight into the message. The single-file branch gets a CloudError instead and has to
    // turn it into words.
    done = sent ? JobFinished{spec.id, false, folder_upload_done_text(*sent, spec.name)}
                : JobFinished{spec.id, true, std::move(sent.error())};
  } else {
    auto uploading = cloud::cloud_upload(args.client, spec.local, spec.remote, progress);
    auto r = co_await std::move(uploading);
    if (r) {
      done = JobFinished{spec.id, false, upload_done_text(spec.name)};
    } else if (r.error().kind == cloud::CloudError::Kind::QuotaExceeded) {
      // The file's size is needed only for the quota text, so it is read only after such a
      // refusal, and on the blocking pool because a file system call can stall.
      auto sizing = runtime::run_blocking([local = spec.local] {
        std::error_code ec;
        const auto n = fs::file_size(local, ec);
        // On error file_size returns the largest unsigned value, which would be shown as an
        // enormous file; zero is reported instead, and the refusal still reaches the user.
        return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
      });
      const std::uint64_t size = co_await std::move(sizing);
      done = JobFinished{spec.id, true, upload_quota_text(spec.name, size, r.error())};
    } else {
      done = JobFinished{spec.id, true, cloud_error_words(r.error())};
    }
  }
  args.result_tx->post(std::move(done));
}

// Asks about the picked paths one after another, so found[i] belongs to paths[i]. The first failed
// query ends the check and drops the answers gathered so far, so the receiver gets a complete list
// or an error, not a partial list. An empty pick posts an empty list.
asio::awaitable<void> check_upload_task(CloudTaskArgs args, std::vector<std::string> paths, bool folder,
                                        std::string dest) {
  std::vector<std::optional<cloud::UploadConflict>> found;
  for (const auto& p : paths) {
    const fs::path picked(p);  // held across the wait: the call keeps a reference
    auto checking = cloud::conflict_of(args.client, picked, dest);
    auto conflict = co_await std::move(checking);
    // Two layers are told apart here: the outer result says whether the question could be
    // answered, the optional inside it whether that path has a conflict.
    if (!conflict) {
      // Moving `paths` leaves the loop's reference and iterators unusable, so the coroutine has to
      // return right after this post.
      args.result_tx->post(UploadChecked{std::move(paths), folder, std::move(dest), std::unexpected(conflict.error())});
      co_return;
    }
    found.push_back(std::move(*conflict));
  }
  args.result_tx->post(UploadChecked{std::move(paths), folder, std::move(dest), std::move(found)});
}

// --- downloads ----------------------------------------------------------------------------------

// Where a download goes: asked about when its destination is taken (ask), the next free name
// (keep both) or the destination itself (replace, or free), with the partial target beside it.
struct DownloadChoice {
  // When this is set, `partial` is empty and nothing may be downloaded yet; `destination` is just
  // the path that was asked for.
  bool ask = false;
  fs::path destination;
  fs::path partial;
};
// Makes the choice from the mode and the disk, so it belongs on the blocking pool. With ask, a
// taken destination returns at once and a free one falls through and is used as it is. Replace
// skips the check, since an existing target is acceptable there.
DownloadChoice choose_download(const DownloadJobSpec& spec) {
  fs::path destination(spec.destination);
  if (spec.mode == cloud::ConflictMode::ask && core::exists_nofollow(destination)) return {true, destination, {}};
  if (spec.mode == cloud::ConflictMode::keep_both) {
    destination = cloud::keep_both_destination(destination, spec.row.entry.is_dir);
  }
  // Derived after the keep-both step, so the partial target goes with the name finally chosen and
  // not with the taken one. The job's id is part of the input, which lets jobs for the same
  // destination be told apart.
  fs::path partial = cloud::partial_target(destination, spec.id);
  return {false, std::move(destination), std::move(partial)};
}

// The destination was checked before the transfer, but something may have taken it since. That
// case gets its own text naming the path; other failures keep the text they came with.
std::string download_failure_text(const cloud::StagedFailure& failure, const fs::path& destination) {
  if (!failure.destination_taken) return failure.text;
  return cloud_text("cloud.download_destination_race",
                    "The destination {path} appeared while downloading. Nothing was replaced.", "path",
                    destination.string());
}

asio::awaitable<void> download_task(CloudTaskArgs args, DownloadJobSpec spec) {
  auto choosing = runtime::run_blocking([&spec] { return choose_download(spec); });
  DownloadChoice choice = co_await std::move(choosing);
  // The row and the destination go back with the question, so the download can be started again
  // with a mode chosen. The cleanup cell is left unset, as no partial target has been chosen.
  if (choice.ask) {
    args.result_tx->post(DownloadAsk{spec.id, std::move(spec.row), std::move(spec.destination)});
    co_return;
  }
  const bool folder = spec.row.entry.is_dir;
  // Published before the fetch starts: a job aborted midway runs no further code here, so whoever
  // cancels it must already be able to read what to remove. The cell is optional and may be null.
  if (spec.cleanup) spec.cleanup->set(JobCleanup{choice.partial, folder});
  // The paths are copied, not moved, because the destination is needed again for the closing
  // message. Only replace permits overwriting; ask and keep both pass false, so a target that
  // appears during the transfer is reported as a failure.
  cloud::StagedDownload item{spec.row.path, folder, choice.partial, choice.destination, spec.id,
                             spec.mode == cloud::ConflictMode::replace};
  auto fetching = cloud::download_staged(args.client, std::move(item), progress_fn(spec.progress));
  auto saved = co_await std::move(fetching);
  const std::string& name = spec.row.entry.name;
  // Taken from the choice and not from the spec: under keep both the item may be saved under
  // another name than the one asked for, and the message must show the real one.
  const std::string dest = choice.destination.string();
  if (!saved) {
    args.result_tx->post(JobFinished{spec.id, true, download_failure_text(saved.error(), choice.destination)});
  } else {
    args.result_tx->post(JobFinished{spec.id, false, folder ? folder_download_done_text(*saved, name, dest)
                                                            : download_done_text(name, dest)});
  }
}

// --- the rest -----------------------------------------------------------------------------------

asio::awaitable<void> cloud_speedtest_task(CloudTaskArgs args, std::uint64_t streams,
                                     std::shared_ptr<Shared<std::string>> phase) {
  // The phase arrives as a view that need not outlive the call, so it is copied into a string
  // before it is stored. The callback holds its own share of the cell.
  auto measuring = cloud::cloud_speedtest(args.client, streams, [phase](std::string_view p) { phase->set(std::string(p)); });
  auto r = co_await std::move(measuring);
  if (r) {
    args.result_tx->post(SpeedtestFinished{CloudSpeedtestResult{std::move(*r), streams}});
  } else {
    args.result_tx->post(SpeedtestFinished{std::unexpected(cloud_error_words(r.error()))});
  }
}

// Starts each piece of work in one of two ways: detached, when the caller gets no means to stop
// it, or spawned behind a TaskHandle for upload, download and speedtest. The object keeps no state
// per request; what a task needs travels in its arguments, and results leave through the inbox.
class LiveCloudTasks final : public CloudTasks {
 public:
  explicit LiveCloudTasks(std::shared_ptr<runtime::Runtime> runtime) : runtime_(std::move(runtime)) {}

  void status_task(CloudTaskArgs args) override {
    // The lambda captures nothing and takes its data as parameters, as do the other coroutine
    // lambdas in this class. The closure is a temporary that is gone once this statement ends, so
    // captures would dangle when the coroutine resumes, while parameters are kept in its frame.
    detach([](CloudTaskArgs a) -> asio::awaitable<void> {
      auto fetching = cloud::fetch_status(a.client);
      auto fetching_result = co_await std::move(fetching);
      a.result_tx->post(StatusLoaded{std::move(fetching_result)});
    }(std::move(args)));
  }

  void quic_plane_task(CloudTaskArgs args) override {
    detach([](CloudTaskArgs a) -> asio::awaitable<void> {
      auto asking = cloud::quic_plane_offered(a.client);
      // The base URL is sent along with the answer so that the receiver can tell which server it
      // concerns.
      auto offered = co_await std::move(asking);
      // A failed sign-in tells nothing of the plane: asked again with the next status.
      if (offered) a.result_tx->post(QuicPlaneLoaded{a.client.base_url, *offered});
    }(std::move(args)));
  }

  void list(CloudTaskArgs args, std::string path, std::uint64_t generation) override {
    detach([](CloudTaskArgs a, std::string p, std::uint64_t g) -> asio::awaitable<void> {
      auto listing = cloud::cloud_list(a.client, p);
      auto r = co_await std::move(listing);
      // The path is moved only now, after the listing that was given it has finished. Path and
      // generation return unchanged, so a late answer can be told from the current one.
      a.result_tx->post(ListingLoaded{std::move(p), g, std::move(r)});
    }(std::move(args), std::move(path), generation));
  }

  void mkdir(CloudTaskArgs args, std::uint64_t op, std::string path, std::string name) override {
    detach([](CloudTaskArgs a, std::uint64_t o, std::string p, std::string n) -> asio::awaitable<void> {
      auto making = cloud::cloud_mkdir(a.client, p);
      auto making_result = co_await std::move(making);
      a.result_tx->post(op_result(o, std::move(making_result), "s3.folder_created", n));
    }(std::move(args), op, std::move(path), std::move(name)));
  }

  void rename(CloudTaskArgs args, std::uint64_t op, std::string from, std::string to, std::string name) override {
    detach([](CloudTaskArgs a, std::uint64_t o, std::string f, std::string t, std::string n) -> asio::awaitable<void> {
      auto renaming = cloud::cloud_rename(a.client, f, t);
      auto renaming_result = co_await std::move(renaming);
      a.result_tx->post(op_result(o, std::move(renaming_result), "s3.renamed", n));
    }(std::move(args), op, std::move(from), std::move(to), std::move(name)));
  }

  void remove(CloudTaskArgs args, std::uint64_t op, std::string path, bool dir, std::string name) override {
    detach([](CloudTaskArgs a, std::uint64_t o, std::string p, bool d, std::string n) -> asio::awaitable<void> {
      auto removing = cloud::cloud_rm(a.client, p, d);
      auto removing_result = co_await std::move(removing);
      a.result_tx->post(op_result(o, std::move(removing_result), "s3.deleted", n));
    }(std::move(args), op, std::move(path), dir, std::move(name)));
  }

  void shares_task(CloudTaskArgs args, std::uint64_t generation) override {
    detach([](CloudTaskArgs a, std::uint64_t g) -> asio::awaitable<void> {
      auto listing = cloud::cloud_list_shares(a.client);
      auto listing_result = co_await std::move(listing);
      a.result_tx->post(SharesLoaded{g, as_text(std::move(listing_result))});
    }(std::move(args), generation));
  }

  void create_share_task(CloudTaskArgs args, cloud::ShareRequest request) override {
    detach([](CloudTaskArgs a, cloud::ShareRequest r) -> asio::awaitable<void> {
      auto creating = cloud::cloud_create_share(a.client, std::move(r));
      auto creating_result = co_await std::move(creating);
      a.result_tx->post(ShareMade{as_text(std::move(creating_result))});
    }(std::move(args), std::move(request)));
  }

  void update_share_task(CloudTaskArgs args, std::string token, cloud::ShareUpdate update) override {
    detach([](CloudTaskArgs a, std::string t, cloud::ShareUpdate u) -> asio::awaitable<void> {
      auto updating = cloud::cloud_update_share(a.client, std::move(t), std::move(u));
      auto updating_result = co_await std::move(updating);
      a.result_tx->post(ShareUpdated{as_text(std::move(updating_result))});
    }(std::move(args), std::move(token), std::move(update)));
  }

  void revoke_share_task(CloudTaskArgs args, std::uint64_t op, std::string token) override {
    detach([](CloudTaskArgs a, std::uint64_t o, std::string t) -> asio::awaitable<void> {
      auto revoking = cloud::cloud_revoke_share(a.client, std::move(t));
      auto revoking_result = co_await std::move(revoking);
      // Unlike the file operations this does not go through op_result: the message carries the
      // operation's id beside the bare outcome, with no success text.
      a.result_tx->post(ShareRevoked{o, as_text(std::move(revoking_result))});
    }(std::move(args), op, std::move(token)));
  }

  void pick(CloudTaskArgs args, bool folder) override {
    // The files are for the cloud: the dialog says so (its default title speaks of a send).
    detach([](CloudTaskArgs a, bool f, std::string title) -> asio::awaitable<void> {
      auto picking = runtime::run_blocking([f, title] { return platform::run_file_dialog(f, title); });
      auto out = co_await std::move(picking);
      if (!out) {
        a.result_tx->post(FilesPicked{f, std::unexpected(out.error())});
      } else {
        a.result_tx->post(FilesPicked{f, std::move(*out)});
      }
    }(std::move(args), folder, folder ? std::string() : tr("s3.pick_upload_title")));
  }

  void pick_download_dir(CloudTaskArgs args) override {
    detach([](CloudTaskArgs a) -> asio::awaitable<void> {
      auto picking = runtime::run_blocking([] { return platform::run_file_dialog(true); });
      // The answer is held in a local first: GCC 12 frees a co_await's result made in a braced
      // initialiser before the object is built from it.
      auto out = co_await std::move(picking);
      a.result_tx->post(DownloadDirPicked{std::move(out)});
    }(std::move(args)));
  }

  void check_upload(CloudTaskArgs args, std::vector<std::string> paths, bool folder, std::string dest) override {
    detach(check_upload_task(std::move(args), std::move(paths), folder, std::move(dest)));
  }

  std::shared_ptr<CloudTaskHandle> upload(CloudTaskArgs args, UploadJobSpec spec) override {
    return std::make_shared<TaskHandle>(runtime_->spawn(upload_task(std::move(args), std::move(spec))));
  }

  std::shared_ptr<CloudTaskHandle> download(CloudTaskArgs args, DownloadJobSpec spec) override {
    return std::make_shared<TaskHandle>(runtime_->spawn(download_task(std::move(args), std::move(spec))));
  }

  // Meant to follow cancel() on the job's handle, with the target that the download task published
  // in its cleanup cell. It takes no inbox because there is nothing to report.
  void cleanup(JobCleanup target) override {
    detach([](JobCleanup t) -> asio::awaitable<void> {
      // One turn of the scheduler first: the aborted task unwinds before its target goes.
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      auto removing = runtime::run_blocking([path = std::move(t.path)] { cloud::remove_local_target(path); });
      co_await std::move(removing);
    }(std::move(target)));
  }

  std::shared_ptr<CloudTaskHandle> speedtest(CloudTaskArgs args, std::uint64_t streams,
                                             std::shared_ptr<Shared<std::string>> phase) override {
    return std::make_shared<TaskHandle>(runtime_->spawn(cloud_speedtest_task(std::move(args), streams, std::move(phase))));
  }

  void load_record(CloudTaskArgs args) override {
    detach([](CloudTaskArgs a) -> asio::awaitable<void> {
      auto loading = runtime::run_blocking([base = a.client.base_url] { return cloud::stored_speedtest(base); });
      auto record = co_await std::move(loading);
      a.result_tx->post(RecordLoaded{a.client.base_url, std::move(record)});
    }(std::move(args)));
  }

  void forget_record(CloudTaskArgs args) override {
    detach([](CloudTaskArgs a) -> asio::awaitable<void> {
      // Removal and re-read share one blocking job, so the read is sure to come second. The reply
      // therefore shows what the store holds afterwards: if the record could not be removed, it is
      // still reported. The URL is copied in for use on the pool's thread.
      auto forgetting = runtime::run_blocking([base = a.client.base_url] {
        cloud::forget_speedtest(base);
        return cloud::stored_speedtest(base);
      });
      auto record = co_await std::move(forgetting);
      a.result_tx->post(RecordLoaded{a.client.base_url, std::move(record)});
    }(std::move(args)));
  }

 private:
  // Starts work and keeps no handle to it, so such a task cannot be cancelled through this class.
  void detach(asio::awaitable<void> work) { runtime_->spawn_detached(std::move(work)); }

  // Shared ownership keeps the runtime alive for as long as this object may still start work on
  // it.
  std::shared_ptr<runtime::Runtime> runtime_;
};

}  // namespace

std::shared_ptr<CloudTasks> live_cloud_tasks(std::shared_ptr<runtime::Runtime> runtime) {
  return std::make_shared<LiveCloudTasks>(std::move(runtime));
}

}  // namespace nilvo::gui::views
