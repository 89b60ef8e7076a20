/*
 * Joins one room on the hub and carries its traffic both ways. signal_connect dials, splits the
 * socket and gives each half to a task; a queue links each task to the client. Outgoing messages
 * pass from SignalSender::send through push to the writer, and incoming events pass from the
 * reader to recv or try_recv, behind those held in pending_. That deque has no lock, so the
 * receiving calls and requeue_event must not run at the same time.
 */
#include "signal/client.hpp"

#include "core/version.hpp"
#include "signal/cells.hpp"
#include "signal/dial.hpp"
#include "signal/hub_stream.hpp"
#include "signal/writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nilvo::signal {

namespace asio = boost::asio;

std::expected<void, std::string> SignalSender::send(MsgType type,
                                                    std::optional<nlohmann::json> payload) const {
  // Encoding comes first, so a payload that cannot be encoded returns its error text and queues
  // nothing.
  auto text = encode_envelope(Envelope{type, code_, role_, std::move(payload)});
  if (!text) return std::unexpected(std::move(text.error()));
  return push(WsMessage::text(std::move(*text)));
}

std::expected<void, std::string> SignalSender::push(WsMessage message) const {
  if (!outbound_.try_send(std::move(message))) return std::unexpected(std::string(kConnectionClosed));
  return {};
}

SignalClient::SignalClient(std::string code, Role role, runtime::Sender<WsMessage> outbound,
                           runtime::Receiver<SignalEvent> inbound,
                           std::shared_ptr<ConnectionSlots> slots, runtime::Task<void> reader,
                           runtime::Task<void> writer, asio::any_io_executor executor, WsCloser closer)
    : sender_(std::move(code), role, std::move(outbound)),
      inbound_(std::move(inbound)),
      slots_(std::move(slots)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      executor_(std::move(executor)),
      closer_(std::move(closer)) {}

// The defaulted move constructor means this also runs for moved-from clients, as at the end of
// signal_connect, so the calls below must do nothing on emptied handles.
SignalClient::~SignalClient() {
  // Stop both tasks before the queues go: the writer must not see the end of its queue and
  // answer it with a close frame.
  reader_.abort();
  writer_.abort();
  // And the connection ends now: an abort that misses the read pending in the WebSocket layer
  // would leave the hub holding this client's place in its room (a rejoin is then refused as
  // "code in use").
  closer_.close_now();
}

asio::awaitable<std::optional<SignalEvent>> SignalClient::recv() {
  if (auto ready = try_recv()) co_return ready;
  auto next = co_await inbound_.recv();
  co_return next;
}

std::optional<SignalEvent> SignalClient::try_recv() {
  if (!pending_.empty()) {
    SignalEvent ev = std::move(pending_.front());
    pending_.pop_front();
    return ev;
  }
  auto next = inbound_.try_recv();
  if (!next) return std::nullopt;
  return std::move(*next);
}

asio::awaitable<bool> SignalClient::ready_until(std::chrono::steady_clock::time_point deadline) {
  // The inbound queue knows nothing of put-back events; without this test the wait could last
  // until the deadline with one at hand.
  if (!pending_.empty()) co_return true;
  auto waiting = inbound_.ready_until(deadline);
  co_return co_await std::move(waiting);
}

// Appends at the back: with A and B pending, taking A and putting it back serves B first, then A.
void SignalClient::requeue_event(SignalEvent event) { pending_.push_back(std::move(event)); }

asio::awaitable<std::expected<SignalClient, std::string>> signal_connect(
    std::string url, std::string code, Role role, bool allow_fanout, ConnectOptions options) {
  reset_session_cells();
  // Starts as an error, so an empty result from the other executor takes the failure path below.
  std::expected<HubSocket, std::string> socket = std::unexpected(std::string());
  if (options.io_executor) {
    // Dialled there, so that the socket belongs to that context.
    // (co_spawn's result must be default-constructible.)
    auto dial_there = [](std::string u, std::chrono::milliseconds limit)
        -> asio::awaitable<std::optional<std::expected<HubSocket, std::string>>> {
      co_return co_await signal_dial(std::move(u), limit);
    };
    auto dialing = asio::co_spawn(options.io_executor, dial_there(std::move(url), options.handshake_limit),
                                  asio::use_awaitable);
    auto dialled = co_await std::move(dialing);
    if (dialled) socket = std::move(*dialled);
  } else {
    auto dialing = signal_dial(std::move(url), options.handshake_limit);
    socket = co_await std::move(dialing);
  }
  if (!socket) co_return std::unexpected(std::move(socket.error()));

  auto [read, write] = split(std::move(*socket));
  // Executor and closer are taken now because the read half is moved into the reader task below.
  auto executor = read.executor();
  auto closer = read.closer();
  auto [out_tx, out_rx] = runtime::unbounded_channel<WsMessage>();
  auto [in_tx, in_rx] = runtime::unbounded_channel<SignalEvent>();
  auto slots = std::make_shared<ConnectionSlots>();

  auto writer = runtime::spawn(executor, signal_writer_task(std::move(write), std::move(out_rx),
                                                            options.keep_alive));
  // The reader gets the only inbound sender, so its end is what ends recv; the slots are copied
  // because the client shares them.
  auto reader = runtime::spawn(executor, signal_reader_task(std::move(read), std::move(in_tx), slots));
  // Built before the join is queued, so that a failure there stops both tasks through the
  // destructor.
  SignalClient client(code, role, std::move(out_tx), std::move(in_rx), std::move(slots),
                      std::move(reader), std::move(writer), executor, std::move(closer));

  Join join{code, role, allow_fanout, std::string(core::kProgramVersion), std::string(kPlatform), kSigRev, kWireRev};
  auto queued = client.send(MsgType::Join, join_payload(join));
  if (!queued) co_return std::unexpected(std::move(queued.error()));  // drops the client
  co_return std::move(client);
}

}  // namespace nilvo::signal
