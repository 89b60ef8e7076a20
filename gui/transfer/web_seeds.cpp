/*
 * Builds the coroutine that uploads a send's files on the blocking pool and then enters each
 * resulting file and URL into the seeds it was handed. A failure reaches the caller only through
 * the callback, because the coroutine returns an empty list either way.
 */
#include "gui/transfer/web_seeds.hpp"

#include "core/text.hpp"
#include "runtime/blocking_pool.hpp"

namespace nilvo::gui {

namespace asio = boost::asio;

MirrorFiles s3_mirror_files() {
  return [](const std::string& integration, const std::vector<std::string>& paths) {
    return s3::mirror_web_seeds(integration, paths, "could not read the saved secret: ");
  };
}

std::string mirror_failed_line(const std::string& error) { return "web-seed mirror failed: " + error; }

agent::SeedMirror desktop_seed_mirror(std::string integration, std::vector<std::string> paths, MirrorFiles mirror,
                                      std::function<void(const std::string&)> failed) {
  std::string name(core::trim_unicode_space(integration));
  if (name.empty() || paths.empty() || !mirror) return {};
  // The coroutine reads these captures through the closure, so the returned function object must
  // outlive the awaitable it started.
  return [name = std::move(name), paths = std::move(paths), mirror = std::move(mirror),
          failed = std::move(failed)](agent::WebSeedArgs& seeds) -> asio::awaitable<std::vector<std::string>> {
    // Copies, not moves, so a second call still finds the name and paths.
    auto mirroring = runtime::run_blocking([name, paths, mirror] { return mirror(name, paths); });
    auto mirrored = co_await std::move(mirroring);
    if (!mirrored) {
      if (failed) failed(mirrored.error());
      co_return std::vector<std::string>{};
    }
    for (auto& [file, url] : *mirrored) s3::put_web_seed(seeds, std::move(file), std::move(url));
    co_return std::vector<std::string>{};
  };
}

}  // namespace nilvo::gui
