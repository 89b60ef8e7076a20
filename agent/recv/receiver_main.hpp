#pragma once
// The per-file receiver: from an admitted Hello to a verified file at its destination.
//
// Set-up: check the path, reserve the destination, open the resume journal and the partial
// file, fill what can be had without the sender (a local copy and a web seed, both only with
// the file's chaining values), tell the sender which chunks are held (ResumeState). Data phase:
// the FEC lane, data streams handed over by a stream router, or data streams accepted from the
// link. Completion: root-hash check, move into place, Done (or ProtoError).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/control/control_writer.hpp"
#include "agent/control/messages.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/recv/cv_layer_check.hpp"
#include "agent/recv/hello_admission.hpp"
#include "agent/recv/web_seed.hpp"
#include "agent/recv/pause_ticket.hpp"
#include "agent/sink/sink.hpp"
#include "net/http_client.hpp"
#include "runtime/channel.hpp"
#include "transport/link.hpp"

namespace nilvo::agent {

class StreamRouter;

// A request to pause the current file, with the ticket of whoever waits for it to be over
// (agent/recv/pause_ticket.hpp; none: nobody waits).
struct PauseRequest {
  PauseTicketPtr ticket{};
  // Every file asked for too, not only the one being received: the queue is let go of (a whole
  // folder paused), and a file asked for whose data has not begun is paused as it begins.
  bool whole = false;
};

struct ReceiverFileInputs {
  HelloAdmission admission;
  FileManifest manifest;
  transport::LinkPtr link;
  ControlWriterPtr writer;
  SinkPtr sink;
  TransferProgressPtr progress;
  runtime::Receiver<PauseRequest>* pause_requests = nullptr;  // borrowed for the call
  EjectedSeedsPtr ejected_seeds;             // optional
  ChunkValues chunk_values;                  // optional: enables local-copy seeding and web seeds
  std::shared_ptr<StreamRouter> router;      // optional
  std::shared_ptr<net::HttpClient> web_seed_client;  // optional: the shared curl client
  // Optional: called under the control writer's lock as the file's Done (ok) is written; may
  // append whole frames that go out in the same write right after it (the session's next Select).
  std::function<void(std::vector<std::uint8_t>&)> after_done;
  // A whole file whose hash does not match while it holds chunks of an earlier attempt (which
  // nothing of this one checked) is not refused: those chunks are forgotten, the sender is told
  // the file paused, and the result is kAskAgainMarker, for the driver to ask for the file again
  // (once: a second mismatch is the sender's).
  bool may_ask_again = false;
};

// The result of a file whose held chunks are to be asked for again (see may_ask_again).
inline constexpr std::string_view kAskAgainMarker = "__nilvo_ask_again__";

// The final path, or an error text; kPausedMarker when the file was paused, kAskAgainMarker
// when it is to be asked for again.
boost::asio::awaitable<std::expected<std::string, std::string>> run_receiver(ReceiverFileInputs in);


}  // namespace nilvo::agent
