#pragma once
// The receiver's side of the control stream after the first Catalog: two reader tasks that feed
// the session driver through bounded channels, and the two writers it uses (Select, ProtoError).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "agent/base/hub_view.hpp"
#include "agent/control/control_writer.hpp"
#include "agent/control/messages.hpp"
#include "runtime/channel.hpp"
#include "transport/frame.hpp"
#include "transport/link.hpp"

namespace nilvo::agent {

inline constexpr std::size_t kMaxCatalogFiles = 4096;
inline constexpr std::size_t kReaderChannelCapacity = 8;

// The file list's check: nothing, or "bad_catalog" when there are more than 4096 files or a
// manifest breaks the manifest rules.
std::optional<std::string> bad_catalog_error(const std::vector<FileManifest>& files);

// The checks every catalog passes before the driver uses it: at most 4096 files, every manifest
// valid, emptyDirs valid (at most 4096 relative paths), and at most kMaxCatalogFolders folders
// made by the two together. Which check failed, for the driver's error texts.
enum class CatalogCheck { Ok, BadFiles, BadEmptyDirs, TooManyFolders };
CatalogCheck check_catalog(const Catalog& catalog);
// What the sender is told, and what the session ends with, when the catalog makes too many
// folders.
extern const std::string kTooManyFoldersMessage;
extern const std::string kTooManyFoldersError;

// Accepts the sender's unidirectional streams, reads one frame from each and forwards every
// valid Catalog. Ends when accepting fails or the driver dropped its end.
boost::asio::awaitable<void> catalog_reader_task(transport::LinkPtr link, runtime::Sender<Catalog> out);

// Forwards every frame of the control stream unchanged but the sender's keep-alives (taken out,
// agent/control/control_keepalive.hpp); ends at the first failed read, also when the sender of
// `link` has fallen silent. When the stream ends between two frames (the sender finished its
// side), `ended_cleanly` is set.
boost::asio::awaitable<void> control_reader_task(transport::LinkReaderPtr reader,
                                                 runtime::Sender<transport::ControlFrame> out,
                                                 std::shared_ptr<std::atomic<bool>> ended_cleanly = nullptr,
                                                 transport::LinkPtr link = nullptr);

enum class SelectOutcome { NothingSent, Sent, WriteFailed };

// Asks for the next usable pending index (one per Select) unless a request is outstanding.
boost::asio::awaitable<SelectOutcome> send_select(std::deque<std::uint64_t>& pending, bool& request_outstanding,
                                                  std::optional<std::uint64_t>& current_index,
                                                  ControlWriter& writer, std::uint64_t file_count,
                                                  const HubView& hub);

// Writes ProtoError {code, message}; a failed write is not reported.
boost::asio::awaitable<void> send_proto_error(ControlWriter& writer, std::string_view code,
                                              std::string_view message);

}  // namespace nilvo::agent
