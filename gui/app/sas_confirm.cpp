/*
 * Answers one SAS question as a coroutine on the session's side. It looks for a pinned key of the
 * room's peer and either returns true at once or hands a request to the window and sleeps until a
 * byte comes back. The queue's mutex is held for the push alone and never across a co_await, since
 * the window's thread takes the same mutex.
 */
#include "gui/app/sas_confirm.hpp"

#include "runtime/timer.hpp"
#include "tag/sas_steps.hpp"

namespace nilvo::gui {

namespace asio = boost::asio;

namespace {

void ask_repaint(const std::shared_ptr<RepaintSignal>& repaint) {
  if (repaint) repaint->request();
}

// The pin is refreshed after the automatic yes; its failure changes nothing for the transfer.
asio::awaitable<void> refresh_pin(std::string peer_tag, std::string key) {
  auto pinning = tag::pin_key(std::move(peer_tag), std::move(key));
  (void)co_await std::move(pinning);
}

}  // namespace

void mark_request(SasRequest& request, tag::PinCheck check) {
  // Assigns all three marks, so at most one is true afterwards; Unknown clears them all.
  request.first_time = check == tag::PinCheck::NoPin;
  request.key_changed = check == tag::PinCheck::Changed;
  request.key_missing = check == tag::PinCheck::Missing;
}

asio::awaitable<bool> confirm_sas_gui(agent::SasPrompt prompt, SharedPtr<SasQueueValue> queue,
                                      std::shared_ptr<tag::TagPeerTable> tag_peers,
                                      std::shared_ptr<RepaintSignal> repaint) {
  auto peer = tag::tag_room_peer(*tag_peers, prompt.code);
  auto check = tag::PinCheck::Unknown;
  if (peer) {
    // Named before co_await because GCC 12 destroys a temporary awaitable twice (see
    // send_list.cpp).
    auto looking = tag::stored_pin(peer->peer_tag);
    const tag::StoredPin stored = co_await std::move(looking);
    check = tag::check_peer_key(prompt.peer_identity, stored);
  }
  // The dereference of peer_identity below has no test of its own: it relies on a confirming check
  // meaning that a key was presented.
  if (peer && tag::confirmed_by_pin(check, agent::sas_policy_demands(prompt.peer_requires_verify))) {
    auto refreshing = refresh_pin(peer->peer_tag, *prompt.peer_identity);
    co_await std::move(refreshing);
    tag_peers->mark_pin_confirmed(prompt.code);
    ask_repaint(repaint);
    co_return true;
  }

  auto [reply, answer] = runtime::oneshot<std::uint8_t>();
  SasRequest request{.code = prompt.sas,
                     .role = std::string(agent::sas_role_label(prompt.role)),
                     .peer_tag = peer ? std::optional<std::string>(std::move(peer->peer_tag)) : std::nullopt,
                     .presented_key = prompt.peer_identity,
                     .reply = std::move(reply),
                     .relayed = prompt.relayed};
  // The tag was moved out above, but the optional itself stays engaged, so this test still holds.
  // The marks must be set before the push, after which the window may read the request.
  if (peer) mark_request(request, check);
  {
    std::lock_guard lock(queue->mutex);
    queue->value.push_back(std::move(request));
  }
  ask_repaint(repaint);
  auto waiting = runtime::within(answer.recv(), kSasAnswerWait);
  const auto got = co_await std::move(waiting);
  // Three layers: no result within the wait, a reply channel closed without an answer, and the
  // byte itself. An answer of 0 passes the first two and still gives false.
  const bool confirmed = got && *got && **got == 1;
  // `answer` closes when this frame ends: an answer given later is lost. Without an answer the
  // window is woken so that the modal drops the request in the next frame.
  if (!got) ask_repaint(repaint);
  co_return confirmed;
}

// The coroutine takes its arguments by value, so each question holds its own shares of the queue,
// table and signal.
agent::SasConfirmHandler desktop_sas_handler(SharedPtr<SasQueueValue> queue,
                                             std::shared_ptr<tag::TagPeerTable> tag_peers,
                                             std::shared_ptr<RepaintSignal> repaint) {
  return [queue = std::move(queue), tag_peers = std::move(tag_peers), repaint = std::move(repaint)](
             agent::SasPrompt prompt) { return confirm_sas_gui(std::move(prompt), queue, tag_peers, repaint); };
}

}  // namespace nilvo::gui
