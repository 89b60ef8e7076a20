#pragma once
// A file offer from another tag waiting for the user's answer in the incoming-offer modal
// (GuiApp::incoming_offers, oldest first; the tag events task fills it).

#include "runtime/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {

struct OfferedFile {
  std::string name;
  std::uint64_t size = 0;
};

struct IncomingOffer {
  std::string id;
  std::string from;  // the sender's tag, without "@"
  bool is_contact = false;
  std::optional<std::string> from_key;
  std::vector<OfferedFile> files;
  std::uint64_t total_bytes = 0;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t expires_at = 0;
};

// The offer modal's decision slot: `choice` 1 accept, 2 decline, 3 later, once `clicked`.
struct OfferDecision {
  bool clicked = false;
  std::uint8_t choice = 0;
};

}  // namespace nilvo::gui
