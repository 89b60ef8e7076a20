#pragma once
// The contact picker's recent names: the tags of the pins file (every tag whose key this
// profile has met), most recently verified first. The file is read on the blocking pool, at
// most once a minute while the picker is drawn; an unreadable or sealed file gives no names.

#include "gui/app/record.hpp"
#include "tag/pins.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace nilvo::gui {

inline constexpr std::chrono::seconds kRecentTagsAge{60};

// The pins' tags, the latest last_verified first (ties in key order).
std::vector<std::string> recent_tags_of(const tag::PinFile& pins);

// Starts the read when none runs and the last one is older than kRecentTagsAge (or there was
// none); the names the last read found.
std::vector<std::string> recent_tags_step(GuiApp& app, runtime::SteadyTime now);

// The names are read again at the picker's next frame (a pin was written). With `forget` (the
// profile changed) the old profile's names go at once, and a read still running for it fills a
// cell nothing reads any more.
void recent_tags_stale(GuiApp& app, bool forget);

}  // namespace nilvo::gui
