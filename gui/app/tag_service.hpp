#pragma once
// The tag service's tasks as the frame drives them: every frame the step follows the signed-in
// account and the service address, asks for the tag profile (one request at a time, again 15 s
// after the last start while no answer came), keeps the live inbox running exactly while the
// profile is loaded with a claimed tag and both tag switches are on, pumps the results channel
// into the tag state, and moves what concerns the whole window (the service's tag switch, a
// flash text, pending_notices) into the record.

#include "gui/app/tag_ui.hpp"

#include <chrono>

namespace nilvo::gui {

struct GuiApp;
struct Frame;

inline constexpr std::chrono::seconds kTagProfileRetry{15};

// The arguments of a one-shot tag task for the record's current tag state and service.
TagTaskArgs tag_task_args(GuiApp& app);
// The record's tag tasks (none without a runtime and without an injected fake).
TagTasks* tag_tasks(GuiApp& app);

// Whether the live inbox should run now.
bool event_stream_wanted(const GuiApp& app);

// Stops the live inbox when one runs: a new generation, the task asked to stop, its state cleared.
void stop_event_stream(TagUiState& state);

// Step 14.
void tag_service_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
