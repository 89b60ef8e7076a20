#pragma once
// The speed-test page's run: Start builds the run's options from the page state and spawns the
// shared run task (speedtest::service_speedtest_task, the daemon's too) on the record's runtime;
// its live record, cancel flag and history are the page's job (SpeedtestPageState::job). Stop
// raises the cancel flag. A finished run asks for a repaint; while one runs the central panel
// repaints every 120 ms.
//
// One run at a time: Start is offered only while no run is in progress, and Start itself moves
// the live record to connecting before it spawns the task, so a second Start in the same or the
// next frame is refused rather than feeding a second task into the same cells. A handle still
// held (a run of the page state before a profile change) is dropped, which lets it run on.

#include "gui/app/record.hpp"

#include <span>
#include <string>

namespace nilvo::gui::views {

// The run's options: the server trimmed (Unicode white space), transport, streams, seconds and
// multiconnect as they stand, the bind addresses only with multiconnect (the st_ifaces entries
// that read as addresses).
speedtest::SpeedtestOptions speedtest_config(const SpeedtestPageState& page);

// False when a run is in progress (nothing started) or there is no runtime.
bool start_speedtest(GuiApp& app);
void stop_speedtest(GuiApp& app);

}  // namespace nilvo::gui::views
