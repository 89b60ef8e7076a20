#pragma once
// The end of a transfer that a tag offer started: once a session completes, the offer's id is
// taken out of the session's offer context (so it is reported once) and the tag service is told
// the offer is complete, in a detached task. A failure is one line on standard error; the user
// sees nothing and the transfer counts as completed all the same.

#include "gui/app/record.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nilvo::gui {

// The offer's completion request: the tag service's answer, or the error's text.
using OfferReport = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string offer_id)>;

// The tag client's POST "/offers/{id}/complete" for the hub of `signal_url` (NILVO_TAG_URL first),
// with the signed-in account's token (sent only to a service the signalling client trusts; the
// id is escaped as one path segment).
OfferReport tag_offer_report(std::string signal_url, std::shared_ptr<net::HttpClient> http);

// One report; a failure writes "[tag] offer complete: <error>" to standard error.
boost::asio::awaitable<void> report_offer_complete(OfferReport report, std::string offer_id);

// Takes the offer id out of `offer` and starts report_offer_complete detached on `ex`. False
// (nothing started) when there is no offer context, no id in it, or no report.
bool complete_pending_offer(Shared<std::optional<PendingRoom>>& offer, const OfferReport& report,
                            const boost::asio::any_io_executor& ex);

}  // namespace nilvo::gui
