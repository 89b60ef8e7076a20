// The cloud card of the activity page: the tab's running uploads and downloads, the same rows as
// on the tab (cloud_jobs_list), each with its Cancel. The tab's results are applied here too, so
// that a job that ends while the activity page is shown leaves the card at once.

#include "gui/views/cloud/cloud_actions.hpp"
#include "gui/views/cloud/cloud_views.hpp"

namespace nilvo::gui::views {

namespace {

// The tab, once its page made it; none before (the card never makes one).
CloudTab* made_tab(GuiApp& app) {
  CloudTab* tab = app.cloud_tab.page.get();
  return tab != nullptr && tab->tasks ? tab : nullptr;
}

}  // namespace

bool cloud_activity_active(GuiApp& app) {
  CloudTab* tab = made_tab(app);
  if (tab == nullptr) return false;
  drain_cloud_results(*tab, app.services.clock().now(), app.settings.signal);
  return !tab->jobs.empty();
}

void cancel_cloud_activity_job(GuiApp& app, std::uint64_t id) {
  CloudTab* tab = made_tab(app);
  if (tab == nullptr) return;
  dispatch_cloud_action(*tab, CloudAction::of(CloudAction::Kind::CancelJob, id), app.services.clock().now(),
                        app.settings.signal);
}

ActivitySection cloud_activity_section() {
  ActivitySection section;
  section.title_key = "cloud.title";
  section.active = cloud_activity_active;
  section.rows = [](GuiApp& app) {
    CloudTab* tab = made_tab(app);
    if (tab == nullptr) return;
    if (auto id = cloud_jobs_list(cloud_job_rows(*tab, app.services.clock().now()))) cancel_cloud_activity_job(app, *id);
  };
  return section;
}

}  // namespace nilvo::gui::views
