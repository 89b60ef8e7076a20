/*
 * Stores one public key per tag in a JSON file and judges a presented key against the stored one.
 * Reading goes from the path through the sealed-file reader to the strict parser, and saving goes
 * back through the serializer. Recording and forgetting hold one lock across load, change and
 * save, so that no other change made under that lock is lost in between. Tags given to lookup,
 * record and forget first pass through the same normalisation.
 */
#include "tag/pins.hpp"

#include "core/file_lock.hpp"
#include "core/sealed.hpp"
#include "core/strict_json.hpp"
#include "core/tag.hpp"
#include "core/userdirs.hpp"
#include "runtime/clock.hpp"
#include "tag/settings.hpp"

#include <chrono>
#include <mutex>

namespace nilvo::tag {

namespace fs = std::filesystem;

namespace {

std::int64_t now_seconds() { return static_cast<std::int64_t>(runtime::unix_now()); }

// Serialises changes: a process mutex and an flock on "<pins file>.lock". Without a lock file
// (its folder cannot be made) the process mutex alone stands.
class PinsLock {
 public:
  // The members are initialised in declaration order: the process mutex is taken first, then the
  // folder is made and the file lock taken. They are released in reverse.
  explicit PinsLock(const fs::path& pins) : guard_(mutex()), file_(lock_path(pins)) {}

 private:
  static fs::path lock_path(const fs::path& pins) {
    std::error_code ec;
    // Made here so that the lock file can be created even before the first save; a failure is left
    // in `ec` and does not throw.
    fs::create_directories(pins.parent_path(), ec);
    return pins.string() + ".lock";
  }
  // One mutex for the whole process, whatever the path. It is not recursive, so code that holds a
  // PinsLock must call save_at and not save_pins, which would lock it again.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> guard_;
  core::FileLock file_;
};

// Keeps three cases apart: bytes that cannot be had are Unavailable, no file is an empty set, and
// bytes that do not parse are Unreadable. Callers that change pins stop on either error, so the
// existing file is not overwritten.
std::expected<PinFile, PinsError> load_at(const fs::path& path) {
  auto bytes = core::read_sealed_file(path);
  if (!bytes) return std::unexpected(PinsError{PinsError::Kind::Unavailable, "pins file unavailable: " + bytes.error().display()});
  if (!*bytes) return PinFile{};
  auto parsed = parse_pins(**bytes);
  if (!parsed) {
    return std::unexpected(PinsError{PinsError::Kind::Unreadable,
                                     "the pins file " + path.string() + " is not readable (" + parsed.error() +
                                         "); it is kept as it is — repair or remove it"});
  }
  return std::move(*parsed);
}

std::expected<void, PinsError> save_at(const fs::path& path, const PinFile& file) {
  std::error_code ec;
  // A failure here is not reported by itself; the write below decides the result.
  fs::create_directories(path.parent_path(), ec);
  if (auto written = core::write_profile_file(path, serialize_pins(file)); !written) {
    return std::unexpected(PinsError{PinsError::Kind::WriteFailed, "could not save the pins file " + path.string() + ": " +
                                                                       written.error().display()});
  }
  return {};
}

}  // namespace

fs::path pins_path() {
  if (auto set = pins_path_setting()) return fs::path(*set);
  if (auto dir = core::profile_dir()) return *dir / "tag_pins.json";
  // No configuration folder: the user's own private temporary folder, never a predictable name
  // in the shared /tmp (another local user could plant a link or a forged pin there). Without
  // that folder either there is nowhere safe: nothing is read, and a save fails.
  if (auto tmp = core::user_temp_dir()) return *tmp / "nilvo_tag_pins.json";
  return {};
}

// Text that validation refuses still gets a key, so that lookup, record and forget agree on it: if
// "@@Bo B" is refused, it becomes "bo b". Only ASCII letters are lowered; other bytes stay as they
// are.
std::string parse_tag(std::string_view tag) {
  if (auto valid = core::validate_tag(tag)) return *valid;
  while (!tag.empty() && tag.front() == '@') tag.remove_prefix(1);
  std::string out(tag);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The ordered JSON type keeps members in the order they are inserted, so the output follows the
// map's ascending keys and the same pins give the same text.
std::string serialize_pins(const PinFile& file) {
  nlohmann::ordered_json pins = nlohmann::ordered_json::object();
  for (const auto& [key, pin] : file.pins) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["pubkey"] = pin.pubkey;
    one["verified"] = pin.verified;
    one["first_seen"] = pin.first_seen;
    one["last_verified"] = pin.last_verified;
    pins[key] = std::move(one);
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["version"] = file.version;
  root["pins"] = std::move(pins);
  return core::json_pretty(root);
}

// Fills `file` through references while reading, and returns it only when the whole document was
// accepted; one bad pin refuses them all. Keys are kept as written, not normalised again.
std::expected<PinFile, std::string> parse_pins(std::string_view bytes) {
  auto node = core::parse_json_strict(bytes);
  if (!node) return std::unexpected(node.error().text());
  PinFile file;
  auto read = core::read_struct(
      *node, {.name = "PinFile", .allow_array_form = false},
      {core::required_field("version", file.version),
       core::custom_field("pins", false, [&file](const core::JsonNode& v) -> std::expected<void, core::JsonError> {
         if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "a map"));
         for (const auto& m : v.members) {
           Pin pin;
           auto one = core::read_struct(m.value, {.name = "Pin", .allow_array_form = false},
                                        {core::required_field("pubkey", pin.pubkey),
                                         core::required_field("verified", pin.verified),
                                         core::required_field("first_seen", pin.first_seen),
                                         core::required_field("last_verified", pin.last_verified)});
           if (!one) {
             auto e = std::move(one.error());
             // Puts the pin's key at the front of the error path, so that the message shows which
             // pin is at fault.
             e.path.insert(e.path.begin(), m.key);
             return std::unexpected(std::move(e));
           }
           // A repeated key is an error, because keeping either copy would silently choose which
           // public key is trusted.
           if (!file.pins.emplace(m.key, std::move(pin)).second) {
             return std::unexpected(core::json_data_error("duplicate pin `" + m.key + "`", m.key_end));
           }
         }
         return {};
       })});
  if (!read) return std::unexpected(read.error().text_with_path());
  return file;
}

std::expected<PinFile, PinsError> load_pins() { return load_at(pins_path()); }

// Replaces the whole file and locks only the write. A change that builds on an earlier load
// belongs in record_pin or forget_pin, which hold the lock over both steps.
std::expected<void, PinsError> save_pins(const PinFile& file) {
  const auto path = pins_path();
  PinsLock lock(path);
  return save_at(path, file);
}

std::expected<std::optional<Pin>, PinsError> lookup_pin(std::string_view tag) {
  auto file = load_pins();
  if (!file) {
    // A locked profile shows no pins; an unreadable file is a fault the caller must see.
    if (file.error().kind == PinsError::Kind::Unavailable) return std::optional<Pin>();
    return std::unexpected(std::move(file.error()));
  }
  auto it = file->pins.find(parse_tag(tag));
  if (it == file->pins.end()) return std::optional<Pin>();
  return std::optional<Pin>(it->second);
}

// The order of the tests matters. A different key counts as Changed even when the pin was never
// verified: pinned K1 unverified, presented K2, gives Changed, while K1 again gives NoPin. What
// reaches the last line is the same key with a verified pin. Unverifiable is not produced here.
PinCheck check_peer_key(const std::optional<std::string>& key, std::optional<std::string_view> pinned_key,
                        bool pin_verified) {
  if (!key) return pinned_key && pin_verified ? PinCheck::Missing : PinCheck::Unknown;
  if (!pinned_key || (*pinned_key == *key && !pin_verified)) return PinCheck::NoPin;
  if (*pinned_key != *key) return PinCheck::Changed;
  return PinCheck::Matches;
}

std::expected<void, PinsError> record_pin(std::string_view tag, std::string_view pubkey, bool verified) {
  const auto path = pins_path();
  PinsLock lock(path);
  auto file = load_at(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto t = now_seconds();
  auto [it, fresh] = file->pins.try_emplace(parse_tag(tag));
  // `fresh` is tested because try_emplace has just inserted a default pin, whose empty key would
  // equal an empty `pubkey` and leave first_seen at 0.
  if (!fresh && it->second.pubkey == pubkey) {
    // A key seen again without a comparison changes nothing: a confirmed pin stays confirmed
    // with the time of its last confirmation.
    if (verified) {
      it->second.verified = true;
      it->second.last_verified = t;
    }
  } else {
    // Covers a new tag and a changed key alike; nothing of the former pin survives. At time 1000
    // an unverified key gets first_seen 1000 and last_verified 0, a verified one 1000 for both.
    it->second = Pin{std::string(pubkey), verified, t, verified ? t : 0};
  }
  return save_at(path, *file);
}

std::expected<bool, PinsError> forget_pin(std::string_view tag) {
  const auto path = pins_path();
  PinsLock lock(path);
  auto file = load_at(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Nothing was erased, so the file is left unwritten; false here means no pin, not a failure.
  if (file->pins.erase(parse_tag(tag)) == 0) return false;
  auto saved = save_at(path, *file);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return true;
}

}  // namespace nilvo::tag
