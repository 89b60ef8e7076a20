/*
 * Reports a finished tag offer in three steps: complete_pending_offer takes the id out under the
 * lock, report_offer_complete awaits the request in a detached task, and the OfferReport built by
 * tag_offer_report makes the call.
 */
#include "gui/transfer/offer_report.hpp"

#include "auth/access_token.hpp"
#include "runtime/events.hpp"
#include "runtime/task.hpp"
#include "tag/client.hpp"

namespace nilvo::gui {

namespace asio = boost::asio;

OfferReport tag_offer_report(std::string signal_url, std::shared_ptr<net::HttpClient> http) {
  return [signal_url = std::move(signal_url), http = std::move(http)](
             std::string id) -> asio::awaitable<std::expected<void, std::string>> {
    const tag::TagClient client =
        http ? tag::tag_client(signal_url, auth::access_token, http) : tag::tag_client(signal_url, auth::access_token);
    auto completing = tag::tag_complete_offer(client, std::move(id));
    auto done = co_await std::move(completing);
    if (!done) co_return std::unexpected(done.error().text());
    co_return std::expected<void, std::string>{};
  };
}

asio::awaitable<void> report_offer_complete(OfferReport report, std::string offer_id) {
  // The report is this coroutine's own parameter, so the closure and its captures outlive the
  // request that uses them.
  auto reporting = report(std::move(offer_id));
  auto done = co_await std::move(reporting);
  if (!done) runtime::emit("tag", runtime::EventLevel::warning, "[tag] offer complete: " + done.error());
}

bool complete_pending_offer(Shared<std::optional<PendingRoom>>& offer, const OfferReport& report,
                            const asio::any_io_executor& ex) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(offer.mutex);
    // Read and cleared under one lock, so two callers cannot both get the same id.
    if (offer.value) id = std::exchange(offer.value->offer_id, std::nullopt);
  }
  // The id is already gone from the context here, even when nothing is started.
  if (!id || id->empty() || !report) return false;
  runtime::spawn_detached(ex, report_offer_complete(report, std::move(*id)));
  return true;
}

}  // namespace nilvo::gui
