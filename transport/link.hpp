#pragma once
// The peer-link interface: one connection between two peers, whatever path carries it.
//
// A link is shared among the tasks of one session (LinkPtr); every operation may run
// concurrently from any task. Streams are handed out as owned halves: a LinkWriter and/or a
// LinkReader, each used by one task at a time (the two halves of one bidirectional stream may
// be used by two tasks).
//
// Kinds: QuicLink (plain QUIC), BondedQuicLink (QUIC subflows) and HttpsLink (TLS over TCP,
// direct or through the hub's TCP relay). The bonded and HTTPS kinds have a role: the dialer
// (sending side) only opens streams, the listener (receiving side) only accepts them; the HTTPS
// kind hands its control connection to the first open_bi / open_bi_inner / accept_bi whatever
// the role. Failures are plain English texts passed upward unchanged; a role error names the
// operation and the kind.
//
// A Link holds streams and identity. What only some kinds have sits beside it as capabilities:
// LinkLanes (lanes and subflows: the bonded and HTTPS kinds) and DatagramChannel (the QUIC
// connection that carries FEC datagrams: the QUIC kinds). The free functions below ask a link
// for them and answer for a link without them (one lane, no subflows, no QUIC connection).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/io_error.hpp"
#include "transport/sasdh.hpp"

namespace nilvo::transport {

namespace asio = boost::asio;

// A QUIC connection of a link (FEC datagrams); defined by the QUIC engine.
class QuicConnection;

// The sending half of an ordered, reliable byte stream.
class LinkWriter {
 public:
  virtual ~LinkWriter() = default;
  // Accepts up to buf.size() bytes and reports how many it took.
  virtual asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> buf) = 0;
  virtual asio::awaitable<IoResult<void>> flush() = 0;
  // After a flush, for a message whose answer the peer waits for: the transport puts what was
  // written on the wire now instead of with its next round. Nothing for a transport that writes
  // as it goes.
  virtual void send_now() {}
  virtual asio::awaitable<IoResult<void>> shutdown() = 0;
  // Writes the first non-empty buffer of the list (an empty write when all are empty).
  virtual asio::awaitable<IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs);
  virtual bool is_write_vectored() const { return false; }
  // Bytes written to the streams of this writer's connection that have not been sent even once
  // (0 when the link cannot tell).
  virtual std::uint64_t connection_unsent_bytes() const { return 0; }
  // Ends the sending direction: the peer's reader sees the end of the stream after the last
  // byte.
  virtual asio::awaitable<IoResult<void>> finish() = 0;

  // Byte-stream spelling (transport/byte_stream.hpp), so the frame helpers take a LinkWriter.
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) {
    return write(buf);
  }
};

// The receiving half: a read of 0 bytes is the end of the stream.
class LinkReader {
 public:
  virtual ~LinkReader() = default;
  virtual asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) = 0;

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    return read(buf);
  }
};

using LinkWriterPtr = std::unique_ptr<LinkWriter>;
using LinkReaderPtr = std::unique_ptr<LinkReader>;

struct BiStream {
  LinkWriterPtr writer;
  LinkReaderPtr reader;
};

// A bidirectional stream with the slot (subflow or lane index) that carries it.
struct SlottedBiStream {
  LinkWriterPtr writer;
  LinkReaderPtr reader;
  std::size_t slot = 0;
};

// One subflow or lane: its label and the bytes written through counted writers on it.
struct SubflowEntry {
  std::string label;
  std::uint64_t bytes = 0;
};

enum class LinkRole : std::uint8_t { Dialer, Listener };

template <class T>
using LinkResult = std::expected<T, std::string>;

class Link {
 public:
  virtual ~Link() = default;

  virtual asio::awaitable<LinkResult<BiStream>> open_bi() = 0;                 // 0
  virtual asio::awaitable<LinkResult<BiStream>> accept_bi() = 0;               // 1
  virtual asio::awaitable<LinkResult<LinkWriterPtr>> open_uni() = 0;           // 2
  virtual asio::awaitable<LinkResult<LinkReaderPtr>> accept_uni() = 0;         // 3
  // Completes once the link has closed (at once when it already has).
  virtual asio::awaitable<void> closed() = 0;                                  // 4
  virtual void close(std::uint32_t code, std::span<const std::uint8_t> reason) = 0;  // 5
  virtual std::optional<std::string> peer_fingerprint() const = 0;            // 6
  virtual LinkResult<SasMaterial> sas_keying_material() const = 0;            // 7
};

using LinkPtr = std::shared_ptr<Link>;

// Lanes and subflows of a link made of several connections.
class LinkLanes {
 public:
  virtual ~LinkLanes() = default;
  virtual std::vector<SubflowEntry> subflow_list() const = 0;
  virtual std::size_t lane_count() const = 0;
  virtual void start_background_tasks(std::size_t count) = 0;
  // A stream on the next lane, with its slot.
  virtual asio::awaitable<LinkResult<SlottedBiStream>> open_bi_inner() = 0;
  // A stream on lane `slot`.
  virtual asio::awaitable<LinkResult<SlottedBiStream>> open_bi_on(std::size_t slot) = 0;
};

// The datagram side of a link: the QUIC connection that carries its FEC datagrams.
class DatagramChannel {
 public:
  virtual ~DatagramChannel() = default;
  // Null when there is none (yet).
  virtual std::shared_ptr<QuicConnection> quic_connection() const = 0;
};

// The capabilities of `link`; null when it has none.
LinkLanes* lanes_of(Link& link);
const LinkLanes* lanes_of(const Link& link);
const DatagramChannel* datagram_channel_of(const Link& link);

// The lane facts of any link: a link without lanes has one lane, no subflows and no background
// tasks; its inner streams are open_bi streams on slot 0, whatever slot is asked for.
std::vector<SubflowEntry> subflow_list(const Link& link);
std::size_t lane_count(const Link& link);
void start_background_tasks(Link& link, std::size_t count);
asio::awaitable<LinkResult<SlottedBiStream>> open_bi_inner(Link& link);
asio::awaitable<LinkResult<SlottedBiStream>> open_bi_on(Link& link, std::size_t slot);
// The link's QUIC connection; null when it has none.
std::shared_ptr<QuicConnection> quic_connection(const Link& link);

}  // namespace nilvo::transport
