#pragma once
// The storage page's downloads take their names through the transfer's gate (s3/): a cancel
// that has returned is never followed by a placed file, a folder's files included.

#include "s3/placement_gate.hpp"

namespace nilvo::gui::views::storage {

using s3::PlacementGate;

}  // namespace nilvo::gui::views::storage
