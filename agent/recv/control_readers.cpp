/*
 * Reads the sender's catalogs and control frames and passes them to the session through channels,
 * and writes file requests and protocol errors back. Catalogs arrive one per unidirectional stream
 * and must pass check_catalog before they are forwarded, while control frames come from a single
 * long-lived stream. Both reader loops end when their source fails or the channel refuses a send.
 * send_select keeps at most one request in flight through state owned by its caller.
 */
#include "agent/recv/control_readers.hpp"

#include "agent/control/control_keepalive.hpp"

#include "agent/sink/manifest_rules.hpp"
#include "agent/sink/stream_router.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

std::optional<std::string> bad_catalog_error(const std::vector<FileManifest>& files) {
  if (files.size() > kMaxCatalogFiles) return std::string(kBadCatalog);
  for (const auto& f : files) {
    if (!validate_manifest(f)) return std::string(kBadCatalog);
  }
  return std::nullopt;
}

const std::string kTooManyFoldersMessage = "catalog rejected: its file paths and empty folders make more than " +
                                           std::to_string(kMaxCatalogFolders) + " folders";
const std::string kTooManyFoldersError = "bad catalog (its file paths and empty folders make more than " +
                                         std::to_string(kMaxCatalogFolders) + " folders)";

CatalogCheck check_catalog(const Catalog& catalog) {
  // The first failing check decides the result, so a catalog with both a bad manifest and too many
  // folders reports BadFiles. Folders are counted last, over paths that already passed their own
  // checks.
  if (bad_catalog_error(catalog.files)) return CatalogCheck::BadFiles;
  if (!validate_catalog_paths(catalog.empty_dirs)) return CatalogCheck::BadEmptyDirs;
  if (!catalog_folders_within(catalog.files, catalog.empty_dirs)) return CatalogCheck::TooManyFolders;
  return CatalogCheck::Ok;
}

asio::awaitable<void> catalog_reader_task(transport::LinkPtr link, runtime::Sender<Catalog> out) {
  for (;;) {
    auto stream = co_await link->accept_uni();
    if (!stream) co_return;
    auto reader = std::move(*stream);
    auto frame = co_await transport::read_ctrl_frame(*reader);
    // Released before the send below, so the stream is not held while the channel is full.
    reader.reset();
    // A failed read, another kind of frame or an invalid catalog costs only this stream; the loop
    // goes on to accept the next.
    if (!frame || frame->kind != static_cast<std::uint8_t>(MessageKind::Catalog)) continue;
    auto catalog = catalog_from_json(body_text(frame->body));
    if (!catalog || check_catalog(*catalog) != CatalogCheck::Ok) continue;
    auto sent = co_await out.send(std::move(*catalog));
    if (!sent) co_return;
  }
}

asio::awaitable<void> control_reader_task(transport::LinkReaderPtr reader,
                                          runtime::Sender<transport::ControlFrame> out,
                                          std::shared_ptr<std::atomic<bool>> ended_cleanly, transport::LinkPtr link) {
  ControlWatch watch(link);
  const std::shared_ptr<transport::LinkReader> shared = std::move(reader);
  for (;;) {
    auto frame = co_await read_control_frame(shared, watch);
    if (!frame) {
      // Both kind and text must match: an end of stream reported with any other text, such as one
      // inside a frame, leaves the flag unset. A null ended_cleanly is allowed.
      const auto& e = frame.error();
      if (ended_cleanly && e.kind == transport::IoErrorKind::UnexpectedEof &&
          e.text == transport::IoError::early_eof().text)
        ended_cleanly->store(true);
      co_return;
    }
    auto sent = co_await out.send(std::move(*frame));
    if (!sent) co_return;
  }
}

// pending, request_outstanding, current_index and writer are references used across a suspension,
// so they must outlive the awaited call.
asio::awaitable<SelectOutcome> send_select(std::deque<std::uint64_t>& pending, bool& request_outstanding,
                                           std::optional<std::uint64_t>& current_index, ControlWriter& writer,
                                           std::uint64_t file_count, const HubView& hub) {
  if (request_outstanding) co_return SelectOutcome::NothingSent;
  std::optional<std::uint64_t> index;
  // Indexes outside the catalog are dropped for good: with pending 7, 2 and file_count 5, 7 is
  // discarded and 2 is requested.
  while (!pending.empty()) {
    auto i = pending.front();
    pending.pop_front();
    if (i < file_count) {
      index = i;
      break;
    }
  }
  if (!index) co_return SelectOutcome::NothingSent;
  Select sel;
  sel.indices = {*index};
  sel.all = false;
  sel.features = receiver_features(hub);
  auto body = write_select(sel);
  auto written = co_await writer.write(MessageKind::Select, std::string_view(body));
  // After a failed write the index has already left pending, but request_outstanding and
  // current_index keep their old values. They change only once the request is written, and nothing
  // here clears the flag again.
  if (!written) co_return SelectOutcome::WriteFailed;
  request_outstanding = true;
  current_index = index;
  co_return SelectOutcome::Sent;
}

asio::awaitable<void> send_proto_error(ControlWriter& writer, std::string_view code, std::string_view message) {
  // Copies both views into the message before the write suspends; they need to stay valid until
  // this coroutine starts running.
  auto body = write_proto_error(ProtoError{std::string(code), std::string(message)});
  auto written = co_await writer.write(MessageKind::ProtoError, std::string_view(body));
  (void)written;
}

}  // namespace nilvo::agent
