/*
 * Walks a comma-separated list once, left to right, and changes the app record for each word it
 * knows. Most words only set a flag or add a record, so this code draws nothing itself. The "sas"
 * word instead starts a coroutine on the runtime, and its task is kept in the app's profile tasks.
 */
#include "gui/app/test_modals.hpp"

#include "agent/base/sas_gate.hpp"
#include "gui/app/sas_confirm.hpp"

#include <boost/asio/awaitable.hpp>

namespace nilvo::gui {

namespace {

// The parameters are taken by value because the coroutine runs on after the caller's loop has
// ended; references could dangle.
boost::asio::awaitable<void> ask_test_question(SharedPtr<SasQueueValue> queue,
                                               std::shared_ptr<tag::TagPeerTable> peers,
                                               std::shared_ptr<RepaintSignal> repaint) {
  agent::SasPrompt prompt;
  prompt.sas = "4821-0937";
  prompt.code = "TESTROOM";
  prompt.role = 1;
  auto asking = confirm_sas_gui(std::move(prompt), std::move(queue), std::move(peers), std::move(repaint));
  (void)co_await std::move(asking);
}

}  // namespace

void open_test_modals(GuiApp& app, std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view word = list.substr(0, comma);
    // Without a comma the rest becomes empty, which ends the loop. "sas,,stop" gives an empty word
    // in the middle that matches no branch.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (word == "sas" && app.services.runtime) {
      app.profile_tasks.push_back(
          app.services.runtime->spawn(ask_test_question(app.sas_queue, app.tag_peer_cell, app.services.repaint)));
    } else if (word == "firewall") {
      app.show_firewall_window = true;
    } else if (word == "account") {
      app.account_modal_open = true;
    } else if (word == "connection") {
      app.connection_modal_open = true;
    } else if (word == "stop") {
      app.stop_confirm_open = true;
    } else if (word == "diagnostics") {
      app.diagnostics_clear_open = true;
    } else if (word == "reset") {
      app.reset_profile_confirm_open = true;
    } else if (word == "offer") {
      IncomingOffer offer;
      offer.id = "test-offer";
      offer.from = "alice";
      offer.files = {{"notes.txt", 1200}, {"photo.jpg", 2'400'000}, {"\xE6\x8A\xA5\xE5\x91\x8A.pdf", 80'000}};
      // The total is summed from the files, here 2,481,200 bytes, so it follows when the list
      // above is edited.
      for (const auto& f : offer.files) offer.total_bytes += f.size;
      offer.expires_at = 4'000'000'000;
      app.incoming_offers.push_back(std::move(offer));
    }
  }
}

}  // namespace nilvo::gui
