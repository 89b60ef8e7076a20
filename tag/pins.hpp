#pragma once
// Trust-on-first-use pins: for every tag met, the public key trusted for it, in the pins file
// "tag_pins.json" of the profile folder (sealed with the profile key like the other profile
// files; NILVO_TAG_PINS_PATH names another file, kept in plaintext).
//
// Unlike a plain "unreadable means empty" store, a pins file that does not parse is kept as it
// is and every change is refused with a clear error: reading it as empty would pin a changed
// key as a first use. Failed saves are reported. Changes are serialised within the process
// and across processes (a lock file beside the pins file).
//
// All operations block (file access): run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::tag {

struct Pin {
  std::string pubkey;  // as the tag service gives it; compared byte for byte
  bool verified = true;
  std::int64_t first_seen = 0;
  std::int64_t last_verified = 0;
  friend bool operator==(const Pin&, const Pin&) = default;
};

struct PinFile {
  std::uint32_t version = 1;
  std::map<std::string, Pin> pins;  // by pin key, ascending byte order
};

struct PinsError {
  enum class Kind {
    Unavailable,  // the profile is sealed and its key not held, or the sealed file cannot be opened
    Unreadable,   // the file is not a pins file
    WriteFailed,
  };
  Kind kind = Kind::Unavailable;
  std::string text;
};

// NILVO_TAG_PINS_PATH when set; else "tag_pins.json" in the profile folder; with no configuration
// folder, "nilvo_tag_pins.json" in the user's private temporary folder (core::user_temp_dir);
// an empty path when there is not even that.
std::filesystem::path pins_path();

// The pin key of a tag: its normal form when valid (one "@" dropped, A-Z lowered), else the
// text without leading "@" and with A-Z lowered.
std::string parse_tag(std::string_view tag);

// The pins file format: pretty JSON, "version" then "pins" (members in ascending order, each
// "pubkey", "verified", "first_seen", "last_verified"), two-space indent, no final line break.
std::string serialize_pins(const PinFile& file);
std::expected<PinFile, std::string> parse_pins(std::string_view bytes);

// The file, an empty set (version 1) when it does not exist, or why it cannot be used.
std::expected<PinFile, PinsError> load_pins();
std::expected<void, PinsError> save_pins(const PinFile& file);

// The tag's pin, none without one; an error when the file cannot be used.
std::expected<std::optional<Pin>, PinsError> lookup_pin(std::string_view tag);
// Makes `pubkey` the trusted key of the tag (same key: last_verified moves; other key: a fresh
// pin). `verified` false records a key only seen (a transfer confirmed without comparing the
// code): a fresh pin then has last_verified 0, and a pin of the same key, verified or not, stays
// as it was. Nothing is written when the file cannot be used.
std::expected<void, PinsError> record_pin(std::string_view tag, std::string_view pubkey, bool verified = true);
// What a tag peer's presented identity key says against its pin (keys compared byte for byte):
//   NoPin       a key and no pin, or a pin of the same key never verified: a first meeting
//   Changed     a key other than the pinned one
//   Missing     no key although a verified pin exists
//   Matches     the verified pinned key: the code need not be compared unless policy demands
//   Unknown     no key and no verified pin: nothing to go by
//   Unverifiable  the pins file cannot be read (tag/sas_steps.hpp): the peer counts as
//               unverified, never as a first meeting
enum class PinCheck { NoPin, Changed, Missing, Matches, Unknown, Unverifiable };
PinCheck check_peer_key(const std::optional<std::string>& key, std::optional<std::string_view> pinned_key,
                        bool pin_verified);

// Removes the tag's pin; true when one was removed (then the file is written), false without one.
std::expected<bool, PinsError> forget_pin(std::string_view tag);

}  // namespace nilvo::tag
