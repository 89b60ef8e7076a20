#pragma once
// The activity page's storage card: the storage tab's running transfers as rows (direction,
// label and integration, a progress bar with byte counts, speed and remaining time, one line per
// network interface while multiconnect counts), each with its Cancel, and the tab's status text.
// The rows are a pure model (storage_activity_rows) and a thin draw (storage_transfer_rows).

#include "gui/app/record.hpp"
#include "gui/views/storage/storage_page.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui::views::storage {

struct StorageActivityRow {
  std::uint64_t id = 0;
  std::string heading;  // "⬆ Uploading a.bin · My bucket"
  float fraction = 0;   // 0 when the total is not known, at most 1
  std::string bar;      // "{done} / {total}"
  std::string rate;     // "{speed} · ETA {eta}"
  std::vector<std::string> interfaces;  // "    ⛓ 10.0.0.1: 1.0 MB/s (3.0 MB)"
};

// The rows of the tab's transfers at `now`, in start order (from s3_transfer_progress).
std::vector<StorageActivityRow> storage_activity_rows(const StorageTab& tab, std::chrono::steady_clock::time_point now);
// Draws the rows; the id whose Cancel was clicked (the last one when several).
std::optional<std::uint64_t> storage_transfer_rows(const std::vector<StorageActivityRow>& rows);

// The card over the page the storage tab's hooks hold: shown while the tab has transfers (its
// results applied first); Cancel does what the tab's own Cancel does.
ActivitySection storage_activity_section(std::shared_ptr<StoragePage> page);
// Appends the card to the activity page's sections.
void register_storage_activity(GuiApp& app, std::shared_ptr<StoragePage> page);

}  // namespace nilvo::gui::views::storage
