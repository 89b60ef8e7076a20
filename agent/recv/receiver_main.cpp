#include "agent/recv/receiver_main.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "agent/base/say.hpp"
#include "agent/control/chunk_bitmap.hpp"
#include "agent/recv/control_readers.hpp"
#include "agent/recv/local_seed.hpp"
#include "agent/recv/receiver_data.hpp"
#include "agent/recv/web_seed_pull.hpp"
#include "agent/sink/chunk_commit.hpp"
#include "agent/sink/manifest_rules.hpp"
#include "core/crypto.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

using FileResult = std::expected<std::string, std::string>;

// The web-seed and local-copy producers write through the partial file and the journal.
SeedTarget journal_seed_target(ResumeJournalPtr journal, PartialWriterPtr partial) {
  SeedTarget t;
  t.is_marked = [journal](std::uint64_t i) { return bitmap_is_marked(*journal, static_cast<std::int64_t>(i)); };
  t.write = [partial](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
    auto r = write_all_at(*partial, bytes, offset);
    if (!r) return std::unexpected(r.error().message());
    return {};
  };
  t.mark = [journal](std::uint64_t i) -> std::expected<void, std::string> {
    auto r = journal_mark(*journal, static_cast<std::int64_t>(i));
    if (!r) return std::unexpected(r.error().message());
    return {};
  };
  return t;
}

// Steps 4 to 6 on the disk, in one job of the blocking pool (each hop between the pool and the
// runtime costs a thread hand-over, which a folder of small files pays for every file): the
// reservation, the resume journal and the partial file sized to the file. Every step runs only
// when the one before it succeeded.
struct OpenedFile {
  std::expected<void, std::string> reserved;
  std::optional<std::expected<ResumeJournalPtr, core::IoError>> journal;
  std::optional<std::expected<PartialWriterPtr, core::IoError>> partial;
};

OpenedFile open_destination(Sink& sink, const Components& comps, const FileManifest& m) {
  OpenedFile o;
  o.reserved = sink.reserve(comps, m);
  if (!o.reserved) return o;
  o.journal = open_resume_journal(sink, comps, m);
  if (!*o.journal) return o;
  const bool resume = journal_marked_count(***o.journal) >= 1;
  const auto size = static_cast<std::uint64_t>(m.size);
  auto p = resume ? sink.open_resume(comps) : sink.open_fresh(comps, size);
  if (p) {
    // A small file's length is set as asked: its chunk follows at once, and a disk too full to
    // hold it says so at that write, no later than a look at the free space would.
    auto l = sink.short_file(size) ? (*p)->set_len(size) : (*p)->presize(size);
    if (!l) {
      p = std::unexpected(l.error());
      // A fresh partial file that could not be sized holds nothing: it does not stay behind
      // (a resumed one keeps what it holds).
      if (!resume) (void)sink.discard(comps);
    }
  }
  // The journal's next write has its space set aside before the chunks fill the destination.
  // A file of one chunk has no progress for a journal to keep: its one mark makes it whole.
  if (p && m.chunk_count > 1) journal_reserve(***o.journal);
  o.partial = std::move(p);
  return o;
}

}  // namespace

asio::awaitable<FileResult> run_receiver(ReceiverFileInputs in) {
  // 1. Pauses asked for before this file began do not pause it.
  if (in.pause_requests) {
    while (in.pause_requests->try_recv()) {
    }
  }
  // 2. Manifest copy, start time, current file.
  FileState st;
  st.manifest = in.manifest;
  const FileManifest& m = st.manifest;
  st.start = runtime::now();
  std::string display = m.rel_path.empty() ? m.name : m.rel_path;
  progress_begin_file(*in.progress, display);
  // 3. The path.
  if (display.find('/') != std::string::npos) {
    auto parts = valid_relative_path(display);
    if (!parts) co_return std::unexpected(std::string("bad_manifest: invalid relative path"));
    st.components = std::move(*parts);
  } else {
    if (!valid_name_component(display)) co_return std::unexpected(std::string("bad_manifest: invalid file name"));
    st.components = {display};
  }
  auto sink = in.sink;
  auto comps = st.components;
  auto size = static_cast<std::uint64_t>(m.size);
  auto open_job = [sink, comps, m] { return open_destination(*sink, comps, m); };
  // A small file on a memory-backed destination is opened inline: no device to wait on.
  OpenedFile opened = co_await runtime::run_short(sink->short_file(size), std::move(open_job));
  // 4. Reserve the destination.
  auto& reserved = opened.reserved;
  if (!reserved) {
    // The sender learns why: a destination that cannot be used is no network loss to retry. A
    // name the sender's manifest got wrong is its fault ("bad_manifest"); a destination this side
    // cannot use (a link or a file in the way) is this side's, and its path stays here.
    constexpr std::string_view kManifest = "bad_manifest: ";
    std::string_view why = reserved.error();
    const bool manifest = why == "bad_manifest: invalid file name" || why == "bad_manifest: invalid relative path";
    if (manifest) why.remove_prefix(kManifest.size());
    co_await send_proto_error(*in.writer, manifest ? "bad_manifest" : "io_error",
                              manifest ? why : std::string_view("cannot open destination"));
    co_return std::unexpected(reserved.error());
  }
  // 5. The resume journal.
  auto& journal = *opened.journal;
  if (!journal) {
    co_await send_proto_error(*in.writer, "io_error", "cannot open resume journal");
    co_return std::unexpected("resume load: " + journal.error().message());
  }
  st.journal = *journal;
  // 6. The partial file, sized to the file.
  auto& partial = *opened.partial;
  if (!partial) {
    co_await send_proto_error(*in.writer, "io_error", "cannot open destination");
    co_return std::unexpected("create partial: " + partial.error().message());
  }
  st.partial = *partial;
  if (auto placed = sink->reserved_path(st.components)) progress_file_saved_as(*in.progress, display, saved_as(display, *placed));
  if (journal_marked_count(*st.journal) > 0) st.held_at_start = journal_bitmap(*st.journal);
  // 7. Before each journal write the partial file is forced to disk, whatever sink opened it,
  //    so the journal never claims chunks whose bytes are not yet durable.
  journal_set_pre_save(*st.journal, [writer = st.partial] { return writer->sync(); });
  auto target = journal_seed_target(st.journal, st.partial);
  auto flush = [j = st.journal] { (void)journal_flush(*j); };
  // 8. Local-copy seeding.
  if (in.chunk_values) {
    auto candidate = sink->destination_path(st.components);
    auto geometry = core::ChunkGeometry{size, static_cast<std::uint64_t>(m.chunk_size),
                                        static_cast<std::uint64_t>(m.chunk_count)};
    auto cvs = in.chunk_values;
    std::vector<std::uint64_t> seeded;
    try {
      auto seed_job = [candidate, geometry, cvs, target, flush] {
        return seed_from_local_copy(candidate, geometry, *cvs, target, flush);
      };
      seeded = co_await runtime::run_blocking(std::move(seed_job));
    } catch (const std::exception&) {
      seeded.clear();
    }
    if (!seeded.empty())
      say(fmt::format("[receiver] content-addressed skip: seeded {}/{} chunk(s) of {} from a local copy",
                       seeded.size(), m.chunk_count, m.name));
  }
  // 9. Web-seed pull; whatever happens, the set-up goes on.
  if (in.admission.web_seed && in.chunk_values) {
    WebSeedPullInputs pull;
    pull.url = *in.admission.web_seed;
    pull.chunk_values = in.chunk_values;
    pull.manifest = m;
    pull.target = target;
    pull.flush = flush;
    pull.ejected = in.ejected_seeds;
    pull.client = in.web_seed_client;
    auto pulled = co_await web_seed_pull(std::move(pull));
    (void)pulled;
  }
  // 10. ResumeState: every chunk the journal holds, seeded ones included, so the sender skips
  // them all.
  std::vector<std::uint8_t> have;
  if (journal_marked_count(*st.journal) > 0) have = journal_bitmap(*st.journal);
  auto body = write_resume_state(have);
  auto sent = co_await in.writer->write_answer(MessageKind::ResumeState, std::string_view(body));
  if (!sent) co_return std::unexpected("send resume: " + sent.error().message());
  // 11. Resume report.
  if (auto held = journal_marked_count(*st.journal); held >= 1) {
    say(fmt::format("[receiver] resuming {}: {}/{} chunks already present", m.name, held, m.chunk_count));
    progress_add_resumed(*in.progress, held, held_bytes(m, journal_bitmap(*st.journal)));
  }
  // 12. Data phase and completion.
  co_return co_await receive_file_data(in, st);
}

}  // namespace nilvo::agent
