#pragma once
// One pending SAS confirmation of the desktop client: what the confirmation handler
// (sas_confirm.hpp, on a session's thread) queues in GuiApp::sas_queue and the frame's SAS
// modal (sas_modal.hpp) answers. Only the window's thread takes requests out of the queue: the
// modal (the oldest one, once answered) and disconnect_session (all at once); the waiting side
// sees its reply channel closed then, which counts as "not confirmed".

#include "runtime/oneshot.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace nilvo::gui {

struct SasRequest {
  std::string code;                     // the SAS to compare
  std::string role;                     // "sending" or "receiving"
  std::optional<std::string> peer_tag;  // tag sessions only
  std::optional<std::string> presented_key;  // the identity key the peer presented
  // The answer byte: 1 confirms, any other byte refuses.
  runtime::OneshotSender<std::uint8_t> reply;
  bool relayed = false;
  bool first_time = false;   // a key and no verified pin of it
  bool key_changed = false;  // a key other than the pinned one
  bool key_missing = false;  // no key although a verified pin exists
};

using SasQueueValue = std::deque<SasRequest>;

}  // namespace nilvo::gui
