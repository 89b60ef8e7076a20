#pragma once
// The peer-link interface: one connection between two peers, whatever path carries it.
//
// A link is shared among the tasks of one session (LinkPtr); every operation may run
// concurrently from any task. Streams are handed out as owned halves: a LinkWriter and/or a
// LinkReader, each used by one task at a time (the two halves of one bidirectional stream may
// be used by two tasks).
//
// Kinds: QuicLink (plain QUIC), BondedQuicConn (QUIC subflows) and HttpsLink (TLS over TCP,
// direct or through the hub's TCP relay). The bonded and HTTPS kinds have a role: the dialer
// (sending side) only opens streams, the listener (receiving side) only accepts them; the HTTPS
// kind hands its control connection to the first open_bi / open_bi_inner / accept_bi whatever
// the role. Failures are plain English texts passed upward unchanged; a role error names the
// operation and the kind.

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
  virtual asio::awaitable<IoResult<void>> shutdown() = 0;
  // Writes the first non-empty buffer of the list (an empty write when all are empty).
  virtual asio::awaitable<IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs);
  virtual bool is_write_vectored() const { return false; }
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
  virtual std::vector<SubflowEntry> subflow_list() const = 0;                 // 8
  virtual std::size_t lane_count() const = 0;                                 // 9
  virtual void start_background_tasks(std::size_t count) = 0;                 // 10
  // Null when the link has no QUIC connection.
  virtual std::shared_ptr<QuicConnection> quic_connection() const = 0;        // 11
  // Default: open_bi with slot 0.
  virtual asio::awaitable<LinkResult<SlottedBiStream>> open_bi_inner();       // 12
  // Default: open_bi_inner, the slot is not looked at.
  virtual asio::awaitable<LinkResult<SlottedBiStream>> open_bi_on(std::size_t slot);  // 13
};

using LinkPtr = std::shared_ptr<Link>;

}  // namespace nilvo::transport
