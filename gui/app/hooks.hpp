#pragma once
// What the frame's modals need of the pages and the transfer runner, which other families of
// the client build: the content routines drawn inside the modal windows (ModalContents) and the
// actions the frame runs after an answer (ModalHooks). No slot has a default: the composition
// (gui_app_creator, and the pages' register_* calls of compose_gui_app, gui/main/compose.hpp)
// sets every one to its family's routine, and unset_hooks names any left empty (the start-up
// test of the composition and the program's start both check it), so the running program has
// no empty slot. Every call site skips an empty one (a test's record composed only in part): a
// modal then shows without its content, an action is not taken, a question answers no; none
// throws.
//
// A content routine draws inside the modal's window (toolkit::begin_modal .. end_modal), in the
// frame, and reports the user's answer only through the flags it is given; the frame reads them
// right after the window. It never closes its window itself.

#include "gui/app/incoming_offer.hpp"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {

struct GuiApp;

// What a reload of the per-profile state follows: another account (signed in, out or switched:
// everything of the old profile goes), or a new profile key of the same account (its first seal,
// or the key of a locked profile arriving: the settings and files are read again while running
// work, open connections and the pages' state stay).
enum class ProfileReload : std::uint8_t { Account, Key };

// The SAS dialog's inputs in the order of sas_dialog; `decision` comes in as 2 (none) and is
// set to 1 (codes match / trust new key) or 0 (codes differ / abort) on a click.
struct SasDialogInput {
  bool key_changed = false;
  std::optional<std::string> tag_line;  // "@" and the peer's tag
  bool key_missing = false;
  bool sender = false;
  bool relayed = false;
  std::string code;
  bool first_time = false;
};

// The peer speed-test modal's inputs (the speed-test family draws it). The endpoint texts, as
// the opener's lookups fill them: the first endpoint is this side (its address and location),
// the second the peer.
struct PeerSpeedtestDialog {
  double rate_bps = 0;
  bool finished = false, started = false, overdue = false, first_is_host = false;
  std::optional<std::string> first_name, first_detail;
  std::optional<std::string> second_name, second_detail;
  std::optional<float> ping_ms;
  bool escape = false;
};

struct ModalContents {
  // security_modal_content: edits the choice (0..2), sets `go_on` on Continue.
  std::function<void(GuiApp&, std::uint8_t& choice, bool& go_on)> security;
  // sas_dialog.
  std::function<void(const SasDialogInput&, std::uint8_t& decision)> sas_dialog;
  // incoming_offer_dialog: the offer, whether its sender is known, the warning colour of the
  // unknown-sender line, the add-as-trusted choice, the decision slot.
  std::function<void(const IncomingOffer&, bool known, ImVec4 warning, bool& add_trusted, OfferDecision&)>
      incoming_offer;
  // stop_confirm_content: the number of queued sends (0: the plain body).
  std::function<void(std::size_t queued, bool& cancel, bool& confirm)> stop_confirm;
  // reset_confirm_content.
  std::function<void(bool& cancel, bool& confirm)> reset_confirm;
  // diagnostics_confirm_content: record count and byte total.
  std::function<void(std::uint64_t records, std::uint64_t bytes, bool& cancel, bool& confirm)> diagnostics_confirm;
  // The speed-test, account, firewall and connection contents (their families'); `open` may be
  // cleared by the content, `close` set by the speed-test content's button.
  std::function<void(const PeerSpeedtestDialog&, bool& close_requested)> speedtest;
  std::function<void(GuiApp&, const std::optional<std::string>& display, const std::optional<std::string>& limit,
                     bool& open)>
      account_usage;
  std::function<void(GuiApp&, std::optional<std::string> message, bool on, bool rule_present, bool busy, bool& open)>
      firewall;
  std::function<void(const std::string& badge, bool busy, std::uint8_t& transport, bool& open)> connection;
};

struct ModalHooks {
  // The tag family's offer actions (it holds their state): refresh the contact lists when
  // older than `max_age_s`; whether a tag is on the trusted list / is known (trusted and not
  // hidden, or pinned); the peer tag of the user's own accepted offer waiting to be sent, if
  // any; accept (with "also trust the sender") and decline (each takes the offer out of
  // incoming_offers).
  std::function<void(GuiApp&, int max_age_s)> refresh_contacts;
  std::function<bool(GuiApp&, const std::string& tag)> is_trusted;
  std::function<bool(GuiApp&, const std::string& tag)> is_known;
  std::function<std::optional<std::string>(GuiApp&)> own_offer_waiting;
  std::function<void(GuiApp&, const IncomingOffer&, bool trust_sender)> accept_offer;
  std::function<void(GuiApp&, const std::string& offer_id)> decline_offer;
  // The queued sends (their count; dropping them all ends the queue mode) and the end of the
  // running session (disconnect_session, which empties sas_queue too).
  std::function<std::size_t(GuiApp&)> queued_sends;
  std::function<void(GuiApp&)> clear_send_queue;
  std::function<void(GuiApp&)> disconnect_session;
  // Reloading the per-profile state (reload_profile_state) calls this last, for the families'
  // own per-profile parts (the transfer views' recent names, the storage tab; each family
  // chains its part onto the one set before it).
  std::function<void(GuiApp&, ProfileReload)> reload_family_state;
  // Reads the pins file again into what the views show of it (the tag state's pin list, the
  // contact picker's recent names) after a pin was written.
  std::function<void(GuiApp&)> reload_pin_cache;
};

// Empties sas_queue: every waiting side sees its reply channel closed (not confirmed). Ending
// the session (disconnect_session) calls it.
void empty_sas_queue(GuiApp& app);

// The shell's own modal contents: the security level, the incoming offer, the profile reset and
// diagnostics confirmations, the firewall window. The others are their families'.
void install_shell_modal_contents(ModalContents& contents);

// The names of the composed routines the running program calls that are still empty: the
// record's hooks (ShellHooks), the modals' contents and actions, the record's other composed
// functions (the sessions, the profile unlock, the account window's figures, the cloud
// transport line). Empty when the composition is whole.
std::vector<std::string> unset_hooks(const GuiApp& app);

}  // namespace nilvo::gui
