#pragma once
// The daemon's answer to the engine's SAS gate: the security code goes to the page as a
// "sasConfirm" frame on /api/events, and the page's answer comes back through
//
//   POST /api/confirm-sas   {confirmId, accept}   200 empty; 403 "missing or invalid CSRF
//                           token"; 404 "no pending SAS confirmation"
//
// Each question waits at most 300 s (false then). Questions still waiting are replayed to every
// page that connects to the events stream, so a page that reloads still sees them; a question
// whose session was cancelled or whose link closed while it waited is withdrawn at once. Every
// question's end (answered, timed out, withdrawn) is sent to the pages as a "sasWithdrawn" frame
// with its confirmId, so each page closes its dialog, the one that answered included.
//
// In a tag room the peer's identity key is checked against its pin first (tag/sas_steps.hpp): a
// verified pin of the same key confirms without asking unless the local policy demands the
// comparison; a first meeting, a changed key or a missing key is marked on the prompt; a pins
// file that cannot be read marks nothing (the peer is asked as unverified, never as met for the
// first time); a confirmed key is pinned.

#include "agent/base/sas_gate.hpp"
#include "runtime/oneshot.hpp"
#include "tag/sas_steps.hpp"
#include "webd/shell/events.hpp"
#include "webd/shell/routes.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::webd {

inline constexpr std::chrono::seconds kSasAnswerWait{300};
inline constexpr std::string_view kNoPendingSasText = "no pending SAS confirmation";
inline constexpr std::string_view kSasWithdrawnState = "sasWithdrawn";

// The questions waiting for the page, by confirmId.
class PendingSas {
 public:
  // Enters a question (an entry under the same id is replaced; its waiter then sees no answer).
  void add(const std::string& id, runtime::OneshotSender<bool> answer, ProgressEvent prompt);
  // Takes the question out; false when there was none.
  bool answer(const std::string& id, bool accept);
  // Removes the question if it is still there.
  void remove(const std::string& id);
  // The prompts of the questions still waiting, oldest first.
  std::vector<ProgressEvent> prompts() const;
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t order = 0;
    runtime::OneshotSender<bool> answer;
    ProgressEvent prompt;
  };
  mutable std::mutex mu_;
  std::uint64_t next_order_ = 0;
  std::map<std::string, Entry> entries_;
};

// The "sasConfirm" frame of a question.
ProgressEvent sas_confirm_event(const agent::SasPrompt& prompt, const std::string& confirm_id,
                                const std::optional<tag::PendingTagPeer>& tag, tag::PinCheck check);

// The frame that ends the question `confirm_id` on every page (not recorded).
ProgressEvent sas_withdrawn_event(const std::string& confirm_id, const std::string& role);

// The handler the daemon installs in the gate, over the state's events channel, pending
// questions and tag peer table.
agent::SasConfirmHandler webd_sas_prompt(const WebdState& state);

// Installs webd_sas_prompt(state) in the gate and the replay of waiting prompts on the state's
// events stream.
void install_sas_confirmation(const WebdState& state);

// POST /api/confirm-sas.
void add_sas_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
