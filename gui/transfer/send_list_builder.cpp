/*
 * Turns chosen paths into send list entries through background jobs that hand their results to the
 * window's frame. add_to_send_list spawns one job per call; the job walks its paths, leaves
 * notices and name/path pairs in the mutex-guarded SendListNews, and hashes last. send_list_step
 * moves that news into the app, so a job never touches GuiApp itself. clear_send_list aborts the
 * jobs and empties both sides.
 */
#include "gui/transfer/send_list_builder.hpp"

#include "core/env.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "runtime/blocking_pool.hpp"

#include <filesystem>
#include <system_error>

namespace nilvo::gui {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The text after the last "/" or "\" (all of it when there is none).
std::string final_segment(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string skipped_notice(const agent::AddedPath& p) {
  std::string items;
  for (std::size_t i = 0; i < p.skipped.size() && i < 2; ++i) {
    if (i > 0) items += ", ";
    items += p.skipped[i];
  }
  // With five entries skipped, two are named and {n} here is 3, while the {n} of the whole notice
  // below is 5.
  if (p.skipped.size() > 2) items += fill_placeholder(tr("notices.more"), "{n}", std::to_string(p.skipped.size() - 2));
  std::string text = fill_placeholder(tr("notices.skipped"), "{name}", final_segment(p.path));
  text = fill_placeholder(std::move(text), "{n}", std::to_string(p.skipped.size()));
  return fill_placeholder(std::move(text), "{items}", items);
}

// Clamped before the cast: a size above INT64_MAX would otherwise turn negative.
std::int64_t signed_size(std::uint64_t n) { return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)); }

asio::awaitable<void> send_list_job(agent::HostStatePtr host, std::vector<std::string> paths,
                                    SharedPtr<SendListNews> news, std::shared_ptr<RepaintSignal> repaint) {
  auto walking = agent::add_host_paths(host, std::move(paths));
  auto added = co_await std::move(walking);
  // The jobs are copied into the lambda because the hashing below still needs the originals.
  auto pairing = runtime::run_blocking([jobs = added.jobs] { return send_file_pairs(jobs); });
  auto pairs = co_await std::move(pairing);
  auto notices = send_list_notices(added);
  {
    // The lock's block ends before the next co_await, since a coroutine may resume on another
    // thread than the one that locked.
    std::lock_guard lock(news->mutex);
    news->value.notices.insert(news->value.notices.end(), notices.begin(), notices.end());
    news->value.send_files.insert(news->value.send_files.end(), pairs.begin(), pairs.end());
  }
  if (repaint) repaint->request();
  auto hashing = agent::hash_pending_files(host, std::move(added.jobs));
  co_await std::move(hashing);
  if (repaint) repaint->request();
}

}  // namespace

std::vector<std::string> send_list_notices(const agent::SendListAddition& added) {
  std::vector<std::string> out;
  for (const auto& p : added.paths) {
    // A failed path gets only its failure notice, even if entries were skipped too.
    if (p.failure) {
      std::string text = fill_placeholder(tr("notices.add_failed"), "{path}", p.path);
      out.push_back(fill_placeholder(std::move(text), "{error}", *p.failure));
    } else if (!p.skipped.empty()) {
      out.push_back(skipped_notice(p));
    }
  }
  if (added.plan) {
    for (const auto& f : added.oversize) {
      std::string text = fill_placeholder(tr("plan.file_too_big"), "{name}", f.name);
      text = fill_placeholder(std::move(text), "{size}", format_size(signed_size(f.size)));
      text = fill_placeholder(std::move(text), "{plan}", added.plan->plan);
      out.push_back(fill_placeholder(std::move(text), "{limit}", format_size(signed_size(added.plan->max_bytes))));
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> send_file_pairs(const std::vector<agent::HashJob>& jobs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& job : jobs) {
    std::error_code ec;
    // symlink_status does not follow links, so a symlink is left out, as is a path whose status
    // cannot be read.
    if (!fs::is_regular_file(fs::symlink_status(job.path, ec))) continue;
    std::string name = fs::path(job.path).filename().string();
    if (name.empty() || !core::env::valid_utf8(name)) continue;
    out.emplace_back(std::move(name), job.path);
  }
  return out;
}

void add_to_send_list(GuiApp& app, std::vector<std::string> paths) {
  if (!app.services.runtime || !app.send_list) return;
  std::erase_if(app.send_list_jobs, [](const runtime::Task<void>& t) { return t.is_finished(); });
  // Copied before the call below moves the paths into the job.
  app.send_list_paths.insert(app.send_list_paths.end(), paths.begin(), paths.end());
  app.send_list_jobs.push_back(app.services.runtime->spawn(
      send_list_job(app.send_list, std::move(paths), app.send_list_news, app.services.repaint)));
}

void clear_send_list(GuiApp& app) {
  for (auto& job : app.send_list_jobs) job.abort();
  app.send_list_jobs.clear();
  if (app.send_list) agent::clear_host_basket(*app.send_list);
  app.send_files.clear();
  app.send_list_paths.clear();
  // News no frame has taken yet is dropped too, or the next send_list_step would put cleared files
  // back into send_files.
  std::lock_guard lock(app.send_list_news->mutex);
  app.send_list_news->value = SendListNews{};
}

void send_list_step(GuiApp& app, Frame&) {
  // Without a runtime the paths stay pending for a later frame.
  if (!app.pending_send_paths.empty() && app.services.runtime) {
    add_to_send_list(app, std::exchange(app.pending_send_paths, {}));
  }
  SendListNews news;
  {
    std::lock_guard lock(app.send_list_news->mutex);
    // Swapped out whole under the lock, so each notice is shown once and jobs wait only for the
    // swap.
    news = std::exchange(app.send_list_news->value, SendListNews{});
  }
  for (auto& n : news.notices) app.add_notice(std::move(n));
  app.send_files.insert(app.send_files.end(), std::make_move_iterator(news.send_files.begin()),
                        std::make_move_iterator(news.send_files.end()));
}

}  // namespace nilvo::gui
