/*
 * Does the arithmetic and bookkeeping behind multipart uploads, without any object store work of
 * its own. The size functions fix how an upload is cut, and the record reader uses the same part
 * count function to check that a stored session still adds up. Open sessions sit in one map under
 * its own mutex, while the parts being received are counted in the cloud state's part_limiter
 * under another; neither lock is taken while the other is held. Sessions that are removed or swept
 * are handed to the caller, who has to deal with what they leave behind.
 */
#include "signal-server/storage/cloud_upload.hpp"

#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "signal-server/storage/cloud_share.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>

namespace nilvo::signal_server {

namespace http = net::http;

// Size 10 MiB in 4 MiB parts gives three parts: n = 2 starts at 8 MiB and has 2 MiB, n = 3 gives
// 0. The check of start against size keeps the subtraction from wrapping when a session's
// part_count doesn't fit its size.
std::uint64_t expected_part_len(const UploadSession& s, std::uint32_t n) {
  if (s.part_size == 0 || n >= s.part_count) return 0;
  const std::uint64_t start = static_cast<std::uint64_t>(n) * s.part_size;  // n < part_count: below size
  if (start >= s.size) return 0;
  return std::min(s.part_size, s.size - start);
}

// Aims at about eight parts, rounded up to a power of two and held under the cap: 100 MiB gives
// 12.5 MiB, rounded to 16 MiB, or 6 MiB parts when the client prefers 6 MiB. The result stays
// within kMinPartSize and kMaxPartSize.
std::uint64_t adaptive_part_size(std::uint64_t size, std::optional<std::uint64_t> max_part_size) {
  std::uint64_t cap = kMaxPartSize;
  if (max_part_size) {
    cap = *max_part_size;
    // Raises a small preference so that the upload needs no more than 65536 parts, as far as
    // kMaxPartSize allows: 512 GiB with a preference of 4 MiB gets a cap of 8 MiB.
    cap = std::max(cap, size / 65536 + (size % 65536 != 0 ? 1 : 0));
    cap = std::clamp(cap, kMinPartSize, kMaxPartSize);
  }
  const std::uint64_t eighth = size / 8;
  // Up to 2 MiB the power of two would fall below kMinPartSize; just above it, bit_ceil already
  // gives 4 MiB, so no lower bound is needed below.
  if (eighth <= 2ull * 1024 * 1024) return kMinPartSize;
  return std::min(std::bit_ceil(eighth), cap);
}

std::uint64_t upload_part_size(bool fixed, std::uint64_t size, std::optional<std::uint64_t> max_part_size) {
  return fixed ? kMaxPartSize : adaptive_part_size(size, max_part_size);
}

std::optional<std::uint32_t> upload_part_count(std::uint64_t size, std::uint64_t part_size) {
  if (part_size == 0) return std::nullopt;
  // Rounds up by the remainder, since adding part_size - 1 to size first could overflow. Size 0
  // gives 0 parts.
  const std::uint64_t count = size / part_size + (size % part_size != 0 ? 1 : 0);
  if (count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(count);
}

// --- registry ----------------------------------------------------------------------------------

std::optional<UploadSession> CloudUploads::remove(std::string_view id) {
  // Lookup and erase share one lock, so of two callers racing for an id only one gets the session
  // and the other gets nullopt.
  std::lock_guard guard(lock);
  auto it = sessions.find(std::string(id));
  if (it == sessions.end()) return std::nullopt;
  auto session = std::move(it->second);
  sessions.erase(it);
  return session;
}

void CloudUploads::insert(std::string id, UploadSession session) {
  std::lock_guard guard(lock);
  // A session already registered under this id is replaced.
  sessions.insert_or_assign(std::move(id), std::move(session));
}

std::size_t CloudUploads::count_owned(std::string_view owner) {
  std::lock_guard guard(lock);
  // Walks the whole registry under the lock. Idle sessions count until they are removed or swept.
  return static_cast<std::size_t>(
      std::count_if(sessions.begin(), sessions.end(), [&](const auto& kv) { return kv.second.owner == owner; }));
}

std::vector<std::pair<std::string, UploadSession>> CloudUploads::sweep_expired(std::uint64_t now) {
  std::vector<std::pair<std::string, UploadSession>> removed;
  std::lock_guard guard(lock);
  for (auto it = sessions.begin(); it != sessions.end();) {
    const auto& s = it->second;
    const std::uint64_t since = std::max(s.created_at, s.last_active);
    // The first test keeps the subtraction from wrapping when the clock is behind the last
    // activity. The limit is strict: last active at 1000, a session stays at 22600 and may go at
    // 22601.
    const bool idle = now > since && now - since > kUploadMaxAgeSecs;
    if (idle && s.in_flight == 0) {
      // The session is moved out before the erase, which would destroy it, and the caller can
      // clean up after the lock is released.
      removed.emplace_back(it->first, std::move(it->second));
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

namespace {
// Guards the first creation of the two tables when start-up did not make them.
std::mutex& extras_lock() {
  static std::mutex m;
  return m;
}
}  // namespace

CloudUploads& cloud_uploads(CloudState& cloud) {
  std::lock_guard guard(extras_lock());
  // Only a missing table is made, so references handed out earlier stay good.
  if (!cloud.uploads) cloud.uploads = std::make_shared<CloudUploads>();
  if (!cloud.share_attempts) cloud.share_attempts = std::make_shared<ShareAttempts>();
  return *cloud.uploads;
}

// --- declared size -------------------------------------------------------------------------------

std::optional<std::uint64_t> declared_size_header(const net::HttpRequest& req) {
  auto it = req.find("x-nilvo-size");
  // Content-Length counts only when x-nilvo-size is absent; a malformed x-nilvo-size gives none
  // and is not replaced by it.
  if (it == req.end()) it = req.find(http::field::content_length);
  if (it == req.end()) return std::nullopt;
  std::string_view value(it->value().data(), it->value().size());
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  value = core::trim(value, " \t");
  // from_chars takes no plus sign, so one is removed here: "+42" gives 42, while "++42" still
  // fails.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // Trailing characters make the value invalid, as in "42 x", and so does a number above 64 bits.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return out;
}

// --- staging permit ------------------------------------------------------------------------------

PartStagingPermit::PartStagingPermit(std::shared_ptr<CloudState> cloud, std::string subject)
    : cloud_(std::move(cloud)), subject_(std::move(subject)) {}

PartStagingPermit::PartStagingPermit(PartStagingPermit&& other) noexcept
    : cloud_(std::move(other.cloud_)), subject_(std::move(other.subject_)) {
  // A permit without its cloud_ gives nothing back, so the unit moves along with the new permit
  // and is returned once.
  other.cloud_.reset();
}

PartStagingPermit::~PartStagingPermit() {
  if (!cloud_) return;
  auto& gate = cloud_->part_limiter;
  // cloud_ is released only after this body, so the gate outlives the guard.
  std::lock_guard guard(gate.lock);
  if (gate.global > 0) --gate.global;
  auto it = gate.per_user.find(subject_);
  if (it != gate.per_user.end()) {
    // The last part of an account removes its entry, so the map holds only accounts with parts in
    // flight.
    if (it->second <= 1) {
      gate.per_user.erase(it);
    } else {
      --it->second;
    }
  }
}

std::expected<PartStagingPermit, StagingRefusal> part_staging_permit(std::shared_ptr<CloudState> cloud,
                                                                    const std::string& subject) {
  {
    auto& gate = cloud->part_limiter;
    std::lock_guard guard(gate.lock);
    // A limit of 0 means no limit. Both limits are tested before either count changes, so a
    // refusal leaves nothing to undo, and when both are reached the answer is Global.
    if (gate.global_limit != 0 && gate.global >= gate.global_limit) return std::unexpected(StagingRefusal::Global);
    auto it = gate.per_user.find(subject);
    const std::uint64_t mine = it == gate.per_user.end() ? 0 : it->second;
    if (gate.user_limit != 0 && mine >= gate.user_limit) return std::unexpected(StagingRefusal::PerAccount);
    ++gate.global;
    gate.per_user[subject] = mine + 1;
  }
  // The lock is released by now; the gate lives inside cloud, which is moved away here.
  return PartStagingPermit(std::move(cloud), subject);
}

net::HttpResponse staging_busy_reply(StagingRefusal refusal) {
  const bool global = refusal == StagingRefusal::Global;
  nlohmann::ordered_json body;
  body["busy"] = true;
  body["error"] = global ? "server is busy staging parts; retry shortly"
                         : "too many parts in flight for this account; retry shortly";
  body["retryAfterMs"] = 500;
  auto res = net::json_reply(global ? http::status::service_unavailable : http::status::too_many_requests, body);
  res.set("x-nilvo-busy", "1");
  return res;
}

// --- stored form ---------------------------------------------------------------------------------

std::string encode_upload_record(const StoredUpload& stored) {
  const auto& s = stored.session;
  nlohmann::json j;
  // The reader accepts only this number, and its key names must match the ones below.
  j["v"] = 1;
  j["owner"] = s.owner;
  j["path"] = s.path;
  j["month"] = s.month;
  j["size"] = s.size;
  j["partSize"] = s.part_size;
  j["partCount"] = s.part_count;
  j["createdAt"] = s.created_at;
  j["lastActive"] = s.last_active;
  j["stagedBytes"] = s.staged_bytes;
  j["failedBytes"] = s.failed_bytes;
  j["strikes"] = s.strikes;
  j["credited"] = s.credited;
  j["completingAt"] = stored.completing_at ? nlohmann::json(*stored.completing_at) : nlohmann::json(nullptr);
  j["replacedSize"] = stored.replaced_size ? nlohmann::json(*stored.replaced_size) : nlohmann::json(nullptr);
  return core::json_compact(j);
}

namespace {

bool month_form(std::string_view m) {
  // The length is tested first, so the fixed positions exist. "2024-07" passes; "2024-13" and
  // "2024-7" don't.
  if (m.size() != 7 || m[4] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6}) {
    if (m[i] < '0' || m[i] > '9') return false;
  }
  const int month = (m[5] - '0') * 10 + (m[6] - '0');
  return month >= 1 && month <= 12;
}

}  // namespace

// Stops at the first rule broken and returns its text. staged and in_flight are not in the record,
// so they come back empty and 0.
std::expected<StoredUpload, std::string> decode_upload_record(std::string_view text) {
  StoredUpload out;
  auto& s = out.session;
  std::uint32_t version = 0;
  std::optional<std::uint64_t> credited;  // none in a row written before it was kept
  core::JsonParseOptions options;
  options.max_depth = 4;
  auto read = core::read_struct_text(text, {.name = "UploadRecord", .allow_array_form = false},
                                     {core::required_field("v", version),
                                      core::required_field("owner", s.owner),
                                      core::required_field("path", s.path),
                                      core::required_field("month", s.month),
                                      core::required_field("size", s.size),
                                      core::required_field("partSize", s.part_size),
                                      core::required_field("partCount", s.part_count),
                                      core::required_field("createdAt", s.created_at),
                                      core::required_field("lastActive", s.last_active),
                                      core::required_field("stagedBytes", s.staged_bytes),
                                      core::required_field("failedBytes", s.failed_bytes),
                                      core::required_field("strikes", s.strikes),
                                      core::optional_field("completingAt", out.completing_at),
                                      core::optional_field("replacedSize", out.replaced_size),
                                      core::optional_field("credited", credited)},
                                     options);
  if (!read) return std::unexpected(read.error().text_with_path());
  s.credited = credited.value_or(0);
  if (version != 1) return std::unexpected("unknown record version " + std::to_string(version));
  if (s.owner.empty()) return std::unexpected("empty owner");
  auto path = validate_cloud_path(s.path, false);
  // The path must already be in its normalised form; one that validation would change is refused,
  // not repaired.
  if (!path || *path != s.path) return std::unexpected("bad path");
  if (!month_form(s.month)) return std::unexpected("bad month");
  if (s.size == 0 || s.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected("size out of range");
  }
  if (s.part_size < kMinPartSize || s.part_size > kMaxPartSize) return std::unexpected("part size out of range");
  // Runs after the range check, so part_size isn't 0 here. A count too large for 32 bits is
  // nullopt, which equals no stored count and is refused too.
  if (upload_part_count(s.size, s.part_size) != s.part_count) return std::unexpected("part count does not fit the size");
  if (s.strikes >= kUploadStrikeLimit) return std::unexpected("too many strikes");
  if (s.staged_bytes > s.size) return std::unexpected("more bytes staged than declared");
  if (out.replaced_size && !out.completing_at) return std::unexpected("replaced size without a completion");
  return out;
}

}  // namespace nilvo::signal_server
