#pragma once
// The hardware test of the speed-test page: one background run on the record's runtime of the
// shared benchmark (speedtest::benchmark_report: the disk stage with its scratch file, BLAKE3
// hashing, AES-256-GCM and ChaCha20-Poly1305, each on the blocking pool; no loopback stage),
// its running stage named in bench_stage, its outcome left in bench_outcome for the frame's
// hand-off (the result as stored in hw_bench, or the error text). Raising `bench_stop` (the exit does)
// ends the disk stage early and removes its scratch file.

#include "gui/app/record.hpp"
#include "speedtest/benchmark.hpp"

#include <string>

namespace nilvo::gui::views {

// The disk stage's folder: the settings' download folder when set, else the user's Downloads.
std::string bench_dir(const SettingsMirror& settings);
// The stage cell's text for a step of the run ("disk", "hash", "crypto"); none for the others.
const char* bench_stage_name(speedtest::BenchStep step);
// Clears the error, lowers the stop flag, spawns the run (none while one runs).
void start_benchmark(GuiApp& app);
bool benchmark_running(const GuiApp& app);

}  // namespace nilvo::gui::views
