// Hosted storage: the path rule, the per-user prefix and object keys, and the folder listing.
#include "signal-server/storage/cloud.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

namespace nilvo::signal_server {

namespace {

// Judges the byte at i and looks one byte ahead for the two-byte form of a C1 control. C2 85 is
// refused at its C2, while C3 A9 passes, since other non-ASCII bytes are left alone.
bool bad_path_char(std::string_view c, std::size_t i) {
  auto b = static_cast<unsigned char>(c[i]);
  if (b < 0x20 || b == 0x7F || b == '\\') return true;
  // U+0080 to U+009F: C2 80 .. C2 9F.
  return b == 0xC2 && i + 1 < c.size() && static_cast<unsigned char>(c[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(c[i + 1]) <= 0x9F;
}

// Tells whether a subject can stand in a key as it is. A leading 'x' is turned away because
// user_storage_prefix marks its hex form with that letter, so a plain subject can't equal another
// one's hex form.
bool plain_subject(std::string_view s) {
  if (s.empty() || s.front() == 'x') return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// The refusal of one path component, in the rule's order.
std::optional<std::string_view> component_refusal(std::string_view comp) {
  if (comp.empty() || comp == "." || comp == "..") return "invalid path component";
  // The limit counts bytes, not characters: 255 bytes pass and 256 are refused.
  if (comp.size() >= 256) return "path component too long";
  for (std::size_t i = 0; i < comp.size(); ++i) {
    if (bad_path_char(comp, i)) return "invalid character in path";
  }
  return std::nullopt;
}

// Returns -1 for a character that is no hex digit, so the caller can tell it from the digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::string, std::string> validate_cloud_path(std::string_view path, bool allow_root) {
  // White space and slashes are removed from both ends until neither is left, so that a
  // normalised path is its own normal form ("/ a" is "a", not " a", which no later request
  // could name again).
  std::string_view t = path;
  // Starting at size + 1 makes the first pass run even for empty input, and a pass that removes
  // nothing ends the loop. "/ /a/ " becomes " /a", then "a", and a third pass confirms it.
  for (std::size_t before = t.size() + 1; before != t.size();) {
    before = t.size();
    t = core::trim_unicode_space(t);
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  }
  if (t.empty()) {
    if (allow_root) return std::string();
    return std::unexpected(std::string("empty path"));
  }
  if (t.size() > 1024) return std::unexpected(std::string("path too long"));
  // Only the first component is compared, so "a/.uploads" passes. staged_part_key keeps upload
  // parts under this name directly below the user's prefix, and a user's path must not land among
  // them.
  if (t.substr(0, t.find('/')) == ".uploads") return std::unexpected(std::string("'.uploads' is a reserved name"));
  std::size_t start = 0;
  while (true) {
    auto slash = t.find('/', start);
    // A doubled slash inside the path gives an empty component, so "a//b" is refused rather than
    // merged into "a/b".
    auto comp = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto refused = component_refusal(comp)) return std::unexpected(std::string(*refused));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(t);
}

// A subject that isn't plain becomes "x" and two lower-case hex digits per byte, so a slash in it
// can't open a deeper level: "a/b" gives "users/x612f62". Changing this mapping would cut users
// off from objects already stored.
std::string user_storage_prefix(std::string_view subject) {
  if (plain_subject(subject)) return "users/" + std::string(subject);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "users/x";
  out.reserve(out.size() + subject.size() * 2);
  for (char c : subject) {
    auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// An empty path names the user's prefix itself, without a trailing slash, which is how
// cloud_list_dir lists the root. The path is not checked here, so it must already have passed
// validate_cloud_path.
StorePath object_key(std::string_view subject, std::string_view path) {
  auto key = user_storage_prefix(subject);
  if (!path.empty()) key.append("/").append(path);
  return StorePath::from_key(key);
}

StorePath staged_part_key(std::string_view subject, std::string_view upload_id, std::uint32_t part) {
  return StorePath::from_key(user_storage_prefix(subject) + "/.uploads/" + std::string(upload_id) + "/" +
                             std::to_string(part));
}

// Undoes percent-encoding in one listed name, but returns the text as listed whenever the decoded
// name fails a check below.
std::string listed_relative_path(std::string_view listed) {
  std::string decoded;
  decoded.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // Both digits must lie inside the text. A '%' without two hex digits after it is copied as it
    // stands, so "50%" is unchanged.
    if (listed[i] == '%' && i + 2 < listed.size()) {
      int hi = hex_value(listed[i + 1]);
      int lo = hex_value(listed[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    decoded += listed[i];
  }
  // "%FF" would decode to a lone FF byte, which can't go into the JSON that entry_json builds.
  if (!core::env::valid_utf8(decoded)) return std::string(listed);
  if (decoded == listed) return decoded;
  // A legal name of one entry (judged as a component, so a name with a space at an end, which
  // a path may hold inside it, reads back too).
  if (decoded.find('/') != std::string::npos || component_refusal(decoded)) return std::string(listed);
  // The decoded name is used only if encoding it again gives exactly the listed text. Otherwise a
  // later request by that name would reach a different key from the one listed.
  if (StorePath::from_key(decoded).location() != listed) return std::string(listed);
  return decoded;
}

nlohmann::ordered_json entry_json(const CloudEntry& entry) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["isDir"] = entry.is_dir;
  // Folders carry no modification time; cloud_list_dir fills in 0 for them, which must not be
  // shown as a date.
  if (!entry.is_dir) j["modified"] = entry.modified;
  j["name"] = entry.name;
  j["size"] = entry.size;
  return j;
}

// Lists one level, folders first and then files, each in the store's order. The subject and path
// are held by value so they outlive the suspension; the caller must keep cloud alive until the
// listing is done.
boost::asio::awaitable<std::expected<std::vector<CloudEntry>, StorageError>> cloud_list_dir(CloudState& cloud,
                                                                                           std::string subject,
                                                                                           std::string path) {
  auto key = object_key(subject, path);
  auto listing = cloud.store->list_dir(key);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(StorageError::internal("list: " + listed.error().text));
  std::vector<CloudEntry> out;
  for (const auto& prefix : listed->prefixes) {
    auto last = prefix.filename();
    if (last.empty()) continue;
    auto name = listed_relative_path(last);
    // These names are hidden only at the user's root; a folder called ".uploads" further down is
    // listed.
    if (path.empty() && (name == ".uploads" || name == ".nilvo-speedtest")) continue;
    out.push_back(CloudEntry{std::move(name), 0, true, 0});
  }
  for (const auto& object : listed->objects) {
    auto last = object.location.filename();
    if (last.empty()) continue;
    auto name = listed_relative_path(last);
    // Skipped at every level, so a folder that holds nothing but this object lists as empty.
    if (name == ".keep") continue;
    out.push_back(CloudEntry{std::move(name), object.size, false, object.modified});
  }
  co_return out;
}

}  // namespace nilvo::signal_server
