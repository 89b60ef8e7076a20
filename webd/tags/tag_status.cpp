/*
 * Retires the tag inbox: the generation moves first, the abort runs outside inbox_mu, and mu is
 * taken only afterwards.
 */
#include "webd/tags/tag_status.hpp"

namespace nilvo::webd {

void stop_tag_inbox(TagStatus& status) {
  status.inbox_generation.fetch_add(1);
  std::optional<runtime::Task<void>> task;
  {
    std::lock_guard lock(status.inbox_mu);
    task = std::move(status.inbox);
    status.inbox.reset();
  }
  if (task) task->abort();
  std::lock_guard lock(status.mu);
  status.fields.inbox_up = false;
}

}  // namespace nilvo::webd
