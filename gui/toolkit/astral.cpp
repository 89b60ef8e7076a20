#include "gui/toolkit/astral.hpp"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace nilvo::gui::toolkit {
namespace {

// Both containers grow together under the mutex and nothing is taken out, so a slot keeps its
// character.
struct StandIns {
  std::mutex mutex;
  std::unordered_map<char32_t, ImWchar> by_character;
  std::vector<char32_t> by_slot;  // index: stand-in - kFirstStandIn
};

StandIns& stand_ins() {
  static StandIns s;
  return s;
}

thread_local int field_text_depth = 0;

}  // namespace

ImWchar astral_stand_in(char32_t cp) {
  if (cp < 0x10000 || cp > 0x10FFFF) return 0;
  StandIns& s = stand_ins();
  const std::lock_guard lock(s.mutex);
  if (const auto it = s.by_character.find(cp); it != s.by_character.end()) return it->second;
  // The block has 0xF8FF - 0xE000 + 1 = 6400 slots; once full, characters already known are still
  // found above.
  if (s.by_slot.size() > static_cast<std::size_t>(kLastStandIn - kFirstStandIn)) return 0;
  const auto stand_in = static_cast<ImWchar>(kFirstStandIn + s.by_slot.size());
  s.by_slot.push_back(cp);
  s.by_character.emplace(cp, stand_in);
  return stand_in;
}

char32_t astral_of(ImWchar stand_in) {
  if (stand_in < kFirstStandIn || stand_in > kLastStandIn) return 0;
  StandIns& s = stand_ins();
  const std::lock_guard lock(s.mutex);
  const std::size_t slot = stand_in - kFirstStandIn;
  return slot < s.by_slot.size() ? s.by_slot[slot] : 0;
}

unsigned int astral_decoded(unsigned int decoded, const char* text, int length) {
  if (decoded == IM_UNICODE_CODEPOINT_INVALID && length == 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(text);
    if ((b[0] & 0xF8) != 0xF0 || (b[1] & 0xC0) != 0x80 || (b[2] & 0xC0) != 0x80 || (b[3] & 0xC0) != 0x80) {
      return decoded;
    }
    const char32_t cp = (static_cast<char32_t>(b[0] & 0x07) << 18) | (static_cast<char32_t>(b[1] & 0x3F) << 12) |
                        (static_cast<char32_t>(b[2] & 0x3F) << 6) | static_cast<char32_t>(b[3] & 0x3F);
    if (const ImWchar stand_in = astral_stand_in(cp); stand_in != 0) return stand_in;
    return decoded;
  }
  if (decoded >= kFirstStandIn && decoded <= kLastStandIn && astral_of(static_cast<ImWchar>(decoded)) != 0) {
    return in_field_text() ? decoded : IM_UNICODE_CODEPOINT_INVALID;
  }
  return decoded;
}

FieldTextScope::FieldTextScope() { ++field_text_depth; }
FieldTextScope::~FieldTextScope() { --field_text_depth; }
bool in_field_text() { return field_text_depth > 0; }

}  // namespace nilvo::gui::toolkit
