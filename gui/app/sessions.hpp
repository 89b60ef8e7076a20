#pragma once
// The transfer runner as the shell's steps start and end its sessions. The record's
// construction installs the runner's (gui/transfer/runner_sessions.hpp); tests give a fake. A
// record without one starts nothing from the steps: their records wait.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {

struct GuiApp;

// An accepted offer whose transfer has not started: the tag room, the peer's tag, the offer and
// the direction (false: the user's own offer was accepted, the user sends; true: the user
// accepted an incoming offer and receives).
struct PendingRoom {
  std::string room;
  std::string peer_tag;
  std::optional<std::string> offer_id;
  bool incoming = false;
  bool operator==(const PendingRoom&) const = default;
};

class GuiSessions {
 public:
  virtual ~GuiSessions() = default;
  // Starts a session from the form: code_field and send_list, or `pending_room` (which it
  // consumes) when one waits. False when none could start (another one is still busy).
  virtual bool start_gui_session(GuiApp& app) = 0;
  // Stops the running session (its channels, its task, its SAS requests) and leaves the shared
  // state 3 with the status line "disconnected".
  virtual void disconnect_session(GuiApp& app) = 0;
  // Asks the running receive for files of the sender's list (catalog indices), as the receive
  // rows' Download does. False when no session listens or its queue is full.
  virtual bool request_file_download(GuiApp& app, std::vector<std::uint64_t> indices) = 0;
};

}  // namespace nilvo::gui
