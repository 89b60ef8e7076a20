#include "gui/app/account_tasks.hpp"

#include "auth/access_token.hpp"
#include "auth/token_store.hpp"
#include "core/identity.hpp"
#include "gui/app/i18n.hpp"
#include "signal/cells.hpp"

namespace nilvo::gui {

AccountSteps live_account_steps() {
  AccountSteps s;
  s.login = [](auth::BrowserSignInOptions o) { return auth::login_browser(std::move(o)); };
  s.token = [] { return auth::access_token(); };
  s.forget = [] { (void)auth::forget_tokens(); };
  s.bearer = [](std::optional<std::string> token) { signal::signal_cell_set(std::move(token)); };
  s.forget_identity_seed = [] { core::set_identity_seed(std::nullopt); };
  return s;
}

std::string twofa_notice(const std::optional<std::string>& status) {
  if (status == "success") return tr("settings.twofa_done");
  if (status == "cancelled") return tr("settings.twofa_cancelled");
  return tr("settings.twofa_unknown");
}

bool begin_account_action(Shared<AccountRecord>& cell, std::uint64_t& generation) {
  std::lock_guard lock(cell.mutex);
  if (cell.value.busy) return false;
  cell.value.busy = true;
  cell.value.error.reset();
  cell.value.notice.reset();
  generation = cell.value.generation;
  return true;
}

boost::asio::awaitable<void> sign_in_task(SharedPtr<AccountRecord> cell, std::shared_ptr<RepaintSignal> repaint,
                                                 std::uint64_t generation, std::optional<std::string> action,
                                                 AccountSteps steps,
                                                 SharedPtr<std::optional<SignInUrl>> url_cell) {
  auth::BrowserSignInOptions options;
  options.account_action = action;
  options.on_url = [url_cell, repaint](const std::string& url, bool opened) {
    if (url_cell) url_cell->set(SignInUrl{url, opened});
    if (repaint) repaint->request(std::chrono::milliseconds(0));
  };
  auto outcome = co_await steps.login(std::move(options));
  if (url_cell) url_cell->set(std::nullopt);
  std::optional<std::string> token;
  if (outcome) {
    if (auto t = co_await steps.token()) token = std::move(*t);
  }
  bool kept = false;
  {
    std::lock_guard lock(cell->mutex);
    AccountRecord& a = cell->value;
    a.busy = false;
    if (a.generation == generation) {
      kept = true;
      if (outcome) {
        const auto& info = outcome->account;
        a.display = auth::account_display_name(info.username, info.email);
        a.account_id = info.subject;
        a.picture = info.picture;
        a.plan = info.plan;
        a.error.reset();
        if (action) a.notice = twofa_notice(outcome->action_status);
      } else {
        a.error = outcome.error();
      }
    }
  }
  if (kept && token) steps.bearer(std::move(token));
  if (!kept) {
    // Signed out while the browser page was open: nothing of this sign-in stays.
    steps.forget();
    steps.bearer(std::nullopt);
  }
  if (repaint) repaint->request(std::chrono::milliseconds(0));
}

boost::asio::awaitable<void> twofa_task(SharedPtr<AccountRecord> cell, std::shared_ptr<RepaintSignal> repaint,
                                        std::uint64_t generation, AccountSteps steps,
                                        SharedPtr<std::optional<SignInUrl>> url_cell) {
  co_await sign_in_task(std::move(cell), std::move(repaint), generation, std::string(auth::kTotpAction), std::move(steps),
                        std::move(url_cell));
}

namespace {

bool start_action(GuiApp& app, std::uint64_t& generation) {
  if (!begin_account_action(*app.account_state, generation)) return false;
  if (!app.services.runtime) {
    std::lock_guard lock(app.account_state->mutex);
    app.account_state->value.busy = false;
    return false;
  }
  return true;
}

AccountSteps account_steps(const GuiApp& app) { return app.account_steps ? *app.account_steps : live_account_steps(); }

void started(GuiApp& app, boost::asio::awaitable<void> task) {
  app.sign_in_job = app.services.runtime->spawn(std::move(task));
  if (app.services.repaint) app.services.repaint->request(std::chrono::milliseconds(0));
}

}  // namespace

void start_sign_in(GuiApp& app) {
  std::uint64_t generation = 0;
  if (!start_action(app, generation)) return;
  started(app, sign_in_task(app.account_state, app.services.repaint, generation, std::nullopt, account_steps(app),
                            app.sign_in_url_cell));
}

void start_twofa(GuiApp& app) {
  std::uint64_t generation = 0;
  if (!start_action(app, generation)) return;
  started(app, twofa_task(app.account_state, app.services.repaint, generation, account_steps(app), app.sign_in_url_cell));
}

void cancel_sign_in(GuiApp& app) {
  if (app.sign_in_job) app.sign_in_job->abort();
  app.sign_in_job.reset();
  app.sign_in_url_cell->set(std::nullopt);
  {
    std::lock_guard lock(app.account_state->mutex);
    app.account_state->value.busy = false;
  }
  if (app.services.repaint) app.services.repaint->request(std::chrono::milliseconds(0));
}

void sign_out(GuiApp& app, SignOutFrom from) {
  const AccountSteps steps = app.account_steps ? *app.account_steps : live_account_steps();
  steps.forget();
  steps.bearer(std::nullopt);
  if (from == SignOutFrom::Profile) signal::clear_plan_cell();
  signal::reset_session_cells();
  steps.forget_identity_seed();
  std::lock_guard lock(app.account_state->mutex);
  AccountRecord& a = app.account_state->value;
  a.display.reset();
  a.account_id.reset();
  a.picture.reset();
  a.plan.reset();
  a.error.reset();
  a.notice.reset();
  ++a.generation;
}

}  // namespace nilvo::gui
