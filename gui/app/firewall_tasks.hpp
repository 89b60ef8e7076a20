#pragma once
// The firewall exception's work off the GUI thread: the start-up check and the add, each on a
// plain thread of its own that holds the shared state, the platform services (which do the work
// through platform/firewall.hpp, as the daemon does) and the repaint signal.

namespace nilvo::gui {

struct GuiApp;

// Starts the start-up check once on `firewall_check`: the platform's report goes into
// `firewall_cell` (checked, on, rule present), then a repaint is asked for. Without platform services the report is the
// default one (checked, off) at once.
void start_firewall_check(GuiApp& app);

// Sets `busy`, clears the message and starts the add. It does not look at `busy` first: the
// callers show their add controls only while it is clear. The outcome: `busy` cleared, the rule
// present on success, `firewall.added` or `firewall.add_failed` with the error as the message,
// stamped with the record's clock.
void start_firewall_add(GuiApp& app);

}  // namespace nilvo::gui
