#pragma once
// The frame's upkeep of what background work publishes (after the notification cards, before
// the update notices): a tag-room token left in the pairing-code field is replaced, the
// transfer rate is measured, the interface list is refreshed every 2 s, a changed account
// picture address starts its download, the running transfer's notices (and the send list
// walks') move into the notice list, and the notices of a partly received file and of the files a
// stopped receive left go once they are saved.

#include "gui/app/frame_types.hpp"

#include <chrono>
#include <cstdint>

namespace nilvo::gui {

inline constexpr std::chrono::seconds kInterfaceRefresh{2};
inline constexpr std::chrono::seconds kRateWindow{10};

// 1. The pairing-code field: "t#..." (a tag-room token) becomes a fresh code on the Send tab and
// empty elsewhere, while no transfer runs.
void pairing_code_upkeep(GuiApp& app, bool busy);
// 2. The rate meter for the transfer phase (2 data flowing, 3 and 4 ended) and the progress
// counters at `now`.
void update_rate_meter(GuiApp& app, std::uint8_t phase, std::uint64_t done, std::uint64_t total,
                       runtime::SteadyTime now);
// 4. The account picture: a changed address empties the picture and, when there is one, starts
// its download.
void avatar_check(GuiApp& app);
// 5. The transfer's notices and the send list walks' into the notice list (the newest 50 stay).
void move_transfer_notices(GuiApp& app);
// 6. A file a stopped receive left partly received and a later receive into the same folder saved
// whole: its notice goes.
void forget_saved_partials(GuiApp& app);
// 7. A receive that ended with every file of its list saved: the notice of the files a stopped
// receive into the same folder left goes.
void forget_files_left(GuiApp& app);

// Step 19.
void upkeep_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
