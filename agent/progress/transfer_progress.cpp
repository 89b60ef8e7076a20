/*
 * Maintains the live record of one transfer: writers bump counters with relaxed atomics, while
 * texts and lists are copied, swapped or taken under the mutex that guards them. The queue of
 * begun files ties three steps together: a changed current name appends an entry,
 * progress_file_saved_as fills in its path, and progress_take_files_begun drains it and remembers
 * the last entry taken. Hashing state travels through a shared vector that progress_begin_hashing
 * publishes before it raises hash_active. Write rates come from the accumulated write counters and
 * are handed out through a time gate.
 */
#include "agent/progress/transfer_progress.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>

namespace nilvo::agent {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

std::uint64_t monotonic_ms() {
  // Initialised once, before the second clock reading below, so the first call returns a value at
  // or near 0.
  static const auto origin = runtime::now();
  auto since = runtime::now() - origin;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // Whole seconds and the remainder are converted apart: 2.345678 s gives 2 * 1000 + 345 = 2345.
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

void progress_reset(TransferProgress& p) {
  for (auto* c : {&p.total_chunks, &p.done_chunks, &p.total_bytes, &p.done_bytes, &p.read_ns,
                  &p.read_bytes, &p.codec_ns, &p.hash_ns, &p.compress_ns, &p.codec_bytes,
                  &p.net_ns, &p.net_bytes, &p.verify_ns, &p.write_ns, &p.write_bytes,
                  &p.compress_in_bytes, &p.resumed_bytes, &p.root_hash_ns, &p.current_index}) {
    // Each store stands alone, so a concurrent reader can see some counters cleared and others not
    // yet.
    c->store(0, kRelaxed);
  }
  p.speedtest_active.store(false, kRelaxed);
  std::lock_guard lock(p.current_file_mutex);
  // files_begun is left alone, so names begun before the reset can still be taken. With
  // current_file empty, setting the same name again counts as a change and queues a new entry.
  p.current_file.clear();
}

std::string progress_text(const TransferProgress& p) {
  std::lock_guard lock(p.current_file_mutex);
  return p.current_file;
}

namespace {

void set_text(TransferProgress& p, std::string_view text, bool waiting) {
  // Declared before the lock, so the copy is made before locking and the old text, swapped into it
  // below, is freed after unlocking.
  std::string copy(text);
  std::lock_guard lock(p.current_file_mutex);
  // An empty text clears current_file without queuing anything, and repeating the current name
  // adds nothing. The sequence A, B, A queues three entries.
  if (!copy.empty() && copy != p.current_file) {
    if (p.files_begun.size() >= kFilesBegunKept) p.files_begun.pop_front();
    p.files_begun.push_back(BegunFile{copy, std::nullopt, waiting});
  }
  p.current_file.swap(copy);
}

}  // namespace

void progress_set_text(TransferProgress& p, std::string_view text) { set_text(p, text, false); }

void progress_begin_file(TransferProgress& p, std::string_view text) { set_text(p, text, true); }

void progress_file_saved_as(TransferProgress& p, std::string_view name, std::string saved_as) {
  std::lock_guard lock(p.current_file_mutex);
  // Searched from the newest entry, so when one name was begun twice the path goes to the later
  // one.
  for (auto it = p.files_begun.rbegin(); it != p.files_begun.rend(); ++it) {
    if (it->name != name) continue;
    it->saved_as = std::move(saved_as);
    it->waiting = false;
    return;
  }
  // The entry has already left the queue, or was never in it. If the last one taken carries this
  // very path there is nothing to tell; if "a.bin" went out as "a.bin" and is now "a (1).bin", a
  // second entry is queued. Only the latest taken entry is remembered.
  const auto& told = p.last_begun_taken;
  if (told && told->name == name && told->saved_as == saved_as) return;
  if (p.files_begun.size() >= kFilesBegunKept) p.files_begun.pop_front();
  p.files_begun.push_back(BegunFile{std::string(name), std::move(saved_as), false});
}

std::vector<BegunFile> progress_take_files_begun(TransferProgress& p, bool all) {
  std::lock_guard lock(p.current_file_mutex);
  auto end = p.files_begun.end();
  // Only the newest entry can be held back; an older one still waiting goes out without a path.
  if (!all && !p.files_begun.empty() && p.files_begun.back().waiting) --end;
  std::vector<BegunFile> out(std::make_move_iterator(p.files_begun.begin()), std::make_move_iterator(end));
  p.files_begun.erase(p.files_begun.begin(), end);
  // Copied from out, because the queue's own elements were moved from and erased. A call that
  // takes nothing keeps the earlier value, so a late path can still be compared with it.
  if (!out.empty()) p.last_begun_taken = out.back();
  return out;
}

std::optional<std::string> progress_optional_text(const TransferProgress& p) {
  std::lock_guard lock(p.public_ip_mutex);
  return p.public_ip;
}

bool progress_set_public_ip(TransferProgress& p, std::string_view text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(text), ec);
  // A text that does not parse leaves the previously stored address in place.
  if (ec) return false;
  std::string copy(text);
  std::lock_guard lock(p.public_ip_mutex);
  p.public_ip = std::move(copy);
  return true;
}

void progress_set_list(TransferProgress& p, std::optional<std::string> peer_ip) {
  std::lock_guard lock(p.peer_public_ip_mutex);
  p.peer_public_ip.swap(peer_ip);
  // The old value is released with peer_ip after the lock.
}

std::optional<std::string> progress_peer_public_ip(const TransferProgress& p) {
  std::lock_guard lock(p.peer_public_ip_mutex);
  return p.peer_public_ip;
}

void progress_add_names(TransferProgress& p, const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  std::lock_guard lock(p.notices_mutex);
  for (const auto& t : texts) {
    // Compares with the list as it grows, which also catches repeats within texts. Once the list
    // has been taken, the same text can be added again.
    if (std::find(p.notices.begin(), p.notices.end(), t) == p.notices.end()) {
      p.notices.push_back(t);
    }
  }
}

std::vector<std::string> progress_take_list(TransferProgress& p) {
  std::vector<std::string> out;
  std::lock_guard lock(p.notices_mutex);
  out.swap(p.notices);
  return out;
}

std::uint64_t rate_to_counter(double bytes_per_sec) {
  if (std::isnan(bytes_per_sec) || bytes_per_sec <= 0) return 0;
  constexpr double kCap = 9223372036854775807.0;  // 2^63 - 1 rounds to 2^63 as a double
  // Tested before the cast, since converting a double too large for the integer type is undefined.
  // Infinity ends here too.
  if (bytes_per_sec >= kCap) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::uint64_t>(bytes_per_sec);
}

std::optional<std::uint64_t> progress_sample_write_rate_at(TransferProgress& p,
                                                            std::uint64_t now_ms) {
  const std::uint64_t t = p.write_ns.load(kRelaxed);
  const std::uint64_t b = p.write_bytes.load(kRelaxed);
  // Both limits are exclusive, and passing them also means t is not zero in the division below.
  if (t <= 50'000'000 || b <= 8'388'608) return std::nullopt;
  // An average over everything counted since the last reset, not over the reporting interval:
  // 100,000,000 bytes in 500,000,000 ns give 200,000,000 bytes per second.
  const double rate = static_cast<double>(b) / (static_cast<double>(t) / 1e9);
  std::uint64_t last = p.last_rate_report_ms.load(kRelaxed);
  // Signed, saturating difference: a clock reading before `last` never grants.
  if (now_ms < last || now_ms - last < 300) return std::nullopt;
  // Of several callers that read the same last, one exchange succeeds and the others get nothing.
  // With last at 1000, a call at 1299 is refused and one at 1300 may be granted.
  if (!p.last_rate_report_ms.compare_exchange_strong(last, now_ms, std::memory_order_acq_rel)) {
    return std::nullopt;
  }
  return rate_to_counter(rate);
}

std::optional<std::uint64_t> progress_sample_write_rate(TransferProgress& p) {
  return progress_sample_write_rate_at(p, monotonic_ms());
}

void progress_add_chunk(TransferProgress& p, std::uint64_t len) {
  p.done_chunks.fetch_add(1, kRelaxed);
  p.done_bytes.fetch_add(len, kRelaxed);
  p.usage_bytes.fetch_add(len, kRelaxed);
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::now().time_since_epoch()).count();
  // At least 1, because 0 stands for no chunk yet.
  p.usage_at_ns.store(static_cast<std::uint64_t>(std::max<std::int64_t>(since, 1)), kRelaxed);
}

std::chrono::steady_clock::time_point progress_usage_at(const TransferProgress& p) {
  return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(p.usage_at_ns.load(kRelaxed)))));
}

void progress_add_resumed(TransferProgress& p, std::uint64_t held_chunks,
                          std::uint64_t held_bytes) {
  p.done_chunks.fetch_add(held_chunks, kRelaxed);
  p.done_bytes.fetch_add(held_bytes, kRelaxed);
  p.resumed_bytes.fetch_add(held_bytes, kRelaxed);
}

void progress_store_peer_write_bps(TransferProgress& p, std::int64_t dw_bps) {
  constexpr std::int64_t kMax = std::int64_t{1} << 40;
  p.peer_write_bps.store(static_cast<std::uint64_t>(std::clamp<std::int64_t>(dw_bps, 0, kMax)),
                         kRelaxed);
}

std::shared_ptr<std::vector<OfferHashFile>> progress_begin_hashing(
    TransferProgress& p, const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  // Built at its final size: the entries hold atomics, which cannot be copied or moved, so the
  // vector could not grow later.
  auto entries = std::make_shared<std::vector<OfferHashFile>>(files.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    (*entries)[i].name = files[i].first;
    (*entries)[i].size = files[i].second;
    total += files[i].second;
  }
  p.hash_total_bytes.store(total, kRelaxed);
  p.hash_total_files.store(files.size(), kRelaxed);
  p.hash_done_bytes.store(0, kRelaxed);
  p.hash_done_files.store(0, kRelaxed);
  p.hash_started_ms.store(monotonic_ms(), kRelaxed);
  {
    std::lock_guard lock(p.hash_files_mutex);
    // The pointer is replaced and the old vector left untouched, so a reader still walking the
    // previous offer's entries keeps them alive.
    p.hash_files = entries;
  }
  // Raised last and with the default ordering, so a reader that loads true with that ordering also
  // sees the totals and start time stored above.
  p.hash_active.store(true);
  return entries;
}

// Only the flag drops; the counters and the file list stay readable until the next offer replaces
// them.
void progress_end_hashing(TransferProgress& p) { p.hash_active.store(false); }

std::vector<OfferHashFileView> progress_hash_files(const TransferProgress& p) {
  std::shared_ptr<std::vector<OfferHashFile>> files;
  {
    std::lock_guard lock(p.hash_files_mutex);
    // Holding a reference lets the copying run outside the lock while hashing goes on. hashed and
    // state are loaded one after the other, so a view can pair values from slightly different
    // moments.
    files = p.hash_files;
  }
  std::vector<OfferHashFileView> out;
  if (!files) return out;
  out.reserve(files->size());
  for (const auto& f : *files) out.push_back({f.name, f.size, f.hashed.load(kRelaxed), f.state.load()});
  return out;
}

}  // namespace nilvo::agent
