#include "agent/runner/offer_hashing.hpp"

#include "agent/base/settings.hpp"
#include "core/blake3_tree.hpp"
#include "core/env.hpp"
#include "core/integrity.hpp"
#include "core/positional_file.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace nilvo::agent {

namespace {

constexpr std::int64_t kDefaultChunk = 4'194'304;
constexpr std::int64_t kRelayChunk = 1'048'576;
constexpr std::int64_t kMinChunk = 65'536;
constexpr std::int64_t kMaxChunk = 67'108'864;
constexpr std::uint64_t kWholeFileRead = 67'108'864;

bool grain_off(std::string_view value) {
  std::string v(core::env::trim_ascii(value));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v.empty() || v == "0" || v == "off" || v == "false";
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

bool is_power_of_two(std::int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

std::string last_name(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}



// Whole-file pass: reads of up to 64 MiB into one hasher until a read returns nothing. The
// buffer is no larger than the file as listed (a small file does not pay for 64 MiB of zeroed
// memory); a file that grew since is still read whole, a buffer at a time.
std::expected<Hash32, std::string> hash_whole(core::PositionalFile& file, std::uint64_t listed_size,
                                              const HashedBytes& bytes_hashed) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(listed_size, 1, kWholeFileRead)));
  core::Blake3Hasher hasher;
  std::uint64_t offset = 0;
  for (;;) {
    auto n = file.read_at(std::span<std::uint8_t>(buf), offset);
    if (!n) return std::unexpected(n.error().message());
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.data(), *n));
    offset += *n;
    bytes_hashed.add(*n);
  }
  return hasher.finalize();
}

// Chunk pass: every chunk read whole and turned into its chaining value, on up to four threads
// (one chunk buffer each), in chunk order.
std::expected<std::vector<Hash32>, std::string> hash_chunks(core::ChunkSource& source,
                                                            const HashedBytes& bytes_hashed) {
  const unsigned procs = static_cast<unsigned>(std::max<std::size_t>(1, runtime::processor_count()));
  auto cvs = core::read_chunk_values(source, core::ChunkValueMode::ChainingValue, std::min(4u, procs),
                                     [&](std::uint64_t n) { bytes_hashed.add(n); });
  if (!cvs) return std::unexpected(cvs.error().message());
  return std::move(*cvs);
}

}  // namespace

HashSettings hash_settings_from(std::optional<std::string_view> mc_chunk, std::optional<std::string_view> grain,
                                bool relay_limited) {
  HashSettings s;
  s.relay_limited = relay_limited;
  if (mc_chunk) {
    if (auto v = core::env::parse_i64(*mc_chunk)) {
      s.explicit_chunk = true;
      s.chunk_size = *v == 0 ? kDefaultChunk : *v;
      return s;
    }
  }
  s.cv_layer_grain = grain && !grain_off(*grain);
  return s;
}

HashSettings hash_settings_from_env(bool relay_limited) {
  const ChunkSizeSettings set = chunk_size_settings();
  std::optional<std::string_view> chunk_view;
  std::optional<std::string_view> grain_view;
  if (set.mc_chunk) chunk_view = *set.mc_chunk;
  if (set.cv_layer_grain) grain_view = *set.cv_layer_grain;
  return hash_settings_from(chunk_view, grain_view, relay_limited);
}

std::int64_t offer_chunk_size(const HashSettings& settings, std::uint64_t listed_size) {
  std::int64_t c = 0;
  if (settings.explicit_chunk) {
    c = settings.chunk_size;
  } else {
    c = settings.relay_limited ? kRelayChunk : kDefaultChunk;
    if (listed_size != 0) {
      const std::uint64_t limit = settings.cv_layer_grain ? 524'287 : 4'194'304;
      while (ceil_div(listed_size, static_cast<std::uint64_t>(c)) > limit) {
        const bool last = c >= 8'388'608;
        c *= 2;
        if (last) break;
      }
    }
  }
  if (c == 0) return kDefaultChunk;
  return std::clamp(c, kMinChunk, kMaxChunk);
}

std::expected<PreparedFile, std::string> build_file_manifest(const std::string& path, const std::string& rel_path,
                                                             std::uint64_t listed_size, const HashSettings& settings,
                                                             const HashedBytes& bytes_hashed,
                                                             std::unique_ptr<core::FdFile> opened) {
  auto failed = [&](const std::string& why) { return std::unexpected("manifest " + path + ": " + why); };
  const std::int64_t c = offer_chunk_size(settings, listed_size);
  // One open serves the size, the hash and the chunk source the transfer reads from.
  auto file = opened ? std::expected<std::unique_ptr<core::FdFile>, core::IoError>(std::move(opened))
                     : core::FdFile::open_read(path);
  if (!file) {
    const auto& e = file.error();
    return failed(e.kind == core::IoError::Kind::Os ? std::strerror(e.code.value()) : e.message());
  }
  struct stat sb {};
  if (::fstat((*file)->fd(), &sb) != 0) return failed(std::strerror(errno));
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  const std::uint64_t n = size == 0 ? 0 : ceil_div(size, static_cast<std::uint64_t>(c));

  PreparedFile out;
  core::ChunkSource source{core::ChunkGeometry::of(size, static_cast<std::uint64_t>(c)), std::move(*file)};
  if (is_power_of_two(c) && n >= 2) {
    auto cvs = hash_chunks(source, bytes_hashed);
    if (!cvs) return failed(cvs.error());
    auto root = core::root_from_cvs(*cvs);
    if (!root) return failed(root.error());
    out.manifest.root_hash = *root;
    out.chunk_cvs = std::make_shared<const std::vector<Hash32>>(std::move(*cvs));
  } else {
    auto root = hash_whole(*source.file, size, bytes_hashed);
    if (!root) return failed(root.error());
    out.manifest.root_hash = *root;
  }
  out.manifest.name = last_name(path);
  out.manifest.rel_path = rel_path;
  out.manifest.size = static_cast<std::int64_t>(size);
  out.manifest.chunk_size = c;
  out.manifest.chunk_count = static_cast<std::int64_t>(n);
  out.source = std::make_shared<core::ChunkSource>(std::move(source));
  return out;
}

void manifest_worker(OfferQueue& queue, const HashSettings& settings, std::atomic<std::uint64_t>& bytes_hashed,
                     std::vector<ManifestSlot>& slots, std::atomic<std::uint64_t>& files_done,
                     std::vector<OfferHashFile>* files) {
  for (;;) {
    OfferWork item;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.items.empty()) return;
      item = std::move(queue.items.front());
      queue.items.pop_front();
    }
    OfferHashFile* entry = files && item.position < files->size() ? &(*files)[item.position] : nullptr;
    if (entry) entry->state.store(HashState::hashing);
    const HashedBytes counted = entry ? HashedBytes(bytes_hashed, entry->hashed) : HashedBytes(bytes_hashed);
    auto result = build_file_manifest(item.file.path, item.file.rel_path, item.listed_size, settings, counted,
                                      std::move(item.opened));
    if (entry) entry->state.store(result ? HashState::done : HashState::failed);
    {
      std::lock_guard lock(slots[item.position].mutex);
      slots[item.position].result = std::move(result);
    }
    files_done.fetch_add(1);
  }
}

std::expected<std::vector<PreparedFile>, std::string> hash_offer(const std::vector<OfferFile>& files,
                                                                 bool relay_limited, TransferProgress* progress,
                                                                 std::vector<std::unique_ptr<core::FdFile>> opened) {
  const HashSettings settings = hash_settings_from_env(relay_limited);
  if (files.empty()) return std::vector<PreparedFile>{};
  OfferQueue queue;
  std::vector<std::pair<std::string, std::uint64_t>> listed;
  listed.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::uint64_t size = 0;
    if (files[i].listed_size) {
      size = *files[i].listed_size;
    } else if (struct stat sb {}; ::stat(files[i].path.c_str(), &sb) == 0) {
      size = static_cast<std::uint64_t>(sb.st_size);
    }
    listed.emplace_back(files[i].rel_path.empty() ? files[i].path : files[i].rel_path, size);
    queue.items.push_back(OfferWork{i, files[i], size, i < opened.size() ? std::move(opened[i]) : nullptr});
  }
  std::vector<ManifestSlot> slots(files.size());
  // Counted on the record when there is one, else here.
  std::atomic<std::uint64_t> own_bytes{0};
  std::atomic<std::uint64_t> own_files{0};
  std::shared_ptr<std::vector<OfferHashFile>> entries;
  if (progress) entries = progress_begin_hashing(*progress, listed);
  std::atomic<std::uint64_t>& bytes_hashed = progress ? progress->hash_done_bytes : own_bytes;
  std::atomic<std::uint64_t>& files_done = progress ? progress->hash_done_files : own_files;
  // The processors this program may run on, not the machine's: more workers than those only
  // take turns on them.
  const std::size_t workers = std::min<std::size_t>(files.size(), std::max<std::size_t>(1, runtime::processor_count()));
  // `workers` queue drainers side by side on the blocking pool.
  runtime::parallel_for(workers, workers, [&](std::size_t, std::size_t) {
    manifest_worker(queue, settings, bytes_hashed, slots, files_done, entries.get());
  });
  if (progress) progress_end_hashing(*progress);
  std::vector<PreparedFile> out;
  out.reserve(files.size());
  for (auto& slot : slots) {
    std::lock_guard lock(slot.mutex);
    if (!slot.result) return std::unexpected(std::string("hash offer: a hashing thread ended early"));
    if (!*slot.result) return std::unexpected(slot.result->error());
    out.push_back(std::move(**slot.result));
  }
  return out;
}

std::expected<void, std::string> hash_offer_for_session(HostState& host, bool relay_limited) {
  const HashSettings settings = hash_settings_from_env(relay_limited);
  std::vector<std::uint64_t> ids;
  std::vector<OfferFile> files;
  std::vector<std::unique_ptr<core::FdFile>> opened;
  {
    std::lock_guard lock(host.entries_mutex);
    for (const auto& e : host.entries) {
      const auto* ready = std::get_if<ReadyEntry>(&e);
      if (!ready) continue;
      const auto& m = ready->manifest;
      const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
      if (offer_chunk_size(settings, size) == m.chunk_size) continue;
      // The file the offer holds open: read again through a descriptor of its own.
      const auto* held = ready->source ? dynamic_cast<const core::FdFile*>(ready->source->file.get()) : nullptr;
      if (!held) continue;
      const int fd = ::fcntl(held->fd(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return std::unexpected("manifest " + m.name + ": " + std::strerror(errno));
      ids.push_back(ready->id);
      files.push_back(OfferFile{m.name, m.rel_path, size});
      opened.push_back(std::make_unique<core::FdFile>(fd));
    }
  }
  if (ids.empty()) return {};
  auto hashed = hash_offer(files, relay_limited, nullptr, std::move(opened));
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  {
    std::lock_guard lock(host.entries_mutex);
    for (auto& e : host.entries) {
      auto* ready = std::get_if<ReadyEntry>(&e);
      if (!ready) continue;
      const auto at = std::find(ids.begin(), ids.end(), ready->id);
      if (at == ids.end()) continue;
      auto& fresh = (*hashed)[static_cast<std::size_t>(at - ids.begin())];
      ready->manifest = std::move(fresh.manifest);
      ready->source = std::move(fresh.source);
      ready->chunk_cvs = std::move(fresh.chunk_cvs);
    }
  }
  host.raise_changed();
  return {};
}

}  // namespace nilvo::agent
