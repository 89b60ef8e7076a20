#include "transport/live_links.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace nilvo::transport {

namespace {

constexpr std::string_view kStoppedPrefix = "stopped by ";

// The process's one table of live links.
struct LiveLinks {
  std::mutex mutex;
  std::vector<std::weak_ptr<Link>> links;
};

LiveLinks& live_links() {
  static LiveLinks table;
  return table;
}

}  // namespace

void track_live_link(const LinkPtr& link) {
  if (!link) return;
  auto& t = live_links();
  std::lock_guard lock(t.mutex);
  std::erase_if(t.links, [](const std::weak_ptr<Link>& w) { return w.expired(); });
  t.links.push_back(link);
}

std::size_t close_live_links(std::string_view what) {
  std::vector<LinkPtr> alive;
  {
    auto& t = live_links();
    std::lock_guard lock(t.mutex);
    for (const auto& w : t.links) {
      if (auto l = w.lock()) alive.push_back(std::move(l));
    }
    t.links.clear();
  }
  const std::string reason = stopped_reason(what);
  const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  for (const auto& l : alive) l->close(0, bytes);
  return alive.size();
}

std::string stopped_reason(std::string_view what) { return std::string(kStoppedPrefix) + std::string(what); }

bool is_stopped_reason(std::string_view reason) {
  return reason.size() > kStoppedPrefix.size() && reason.starts_with(kStoppedPrefix);
}

}  // namespace nilvo::transport
