#pragma once
// The firewall exception's work off the GUI thread: the start-up check, the add and the removal, each a task
// of the window's runtime whose platform call runs on the blocking pool (the platform services
// do the work through platform/firewall.hpp, as the daemon does), holding the shared state and
// the repaint signal.

namespace nilvo::gui {

struct GuiApp;

// Starts the start-up check (firewall_rule_state) once on `firewall_check`: the platform's report goes into
// `firewall_cell` (checked, on, rule present, the firewall's name and the exception's port),
// then a repaint is asked for. While the exception is there, the engine's peer-facing listening
// sockets take its port (agent::set_peer_listen_port), after this check and after each add or
// removal that worked. Without platform
// services (or without a runtime) the report is made at once: the default one (checked, off)
// without services.
void start_firewall_check(GuiApp& app);

// Sets `busy`, clears the message and starts the add (add_firewall_rules) on `firewall_add`. It does not look at
// `busy` first: the callers show their add controls only while it is clear. The outcome: `busy`
// cleared, the rule present on success, `firewall.added` or `firewall.add_failed` with the error
// as the message, stamped with the record's clock.
void start_firewall_add(GuiApp& app);
// The same for the removal (remove_firewall_rules): the rule gone on success, `firewall.removed` or
// `firewall.remove_failed` with the error, and no stamp (the notice stays until the next change).
void start_firewall_remove(GuiApp& app);

}  // namespace nilvo::gui
