#pragma once
// The sending FEC lane of one file: workers encode the chunks the receiver lacks into RaptorQ
// symbols and send them as datagrams within a window of three unacknowledged chunks; the lane
// answers FecNacks with fresh repair symbols and ends on the receiver's Done or ProtoError.
#include "agent/fec/fec_coding.hpp"
#include "agent/send/send_file.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace nilvo::agent {

inline constexpr std::size_t kFecNackEntries = 64;
inline constexpr std::uint32_t kFecNackMaxSymbols = 4096;
inline constexpr const char* kFecPausedSentinel = "__nilvo_paused__";

// The lane's seam to the QUIC connection: sends one datagram, waiting for room.
using FecDatagramSend =
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::span<const std::uint8_t>)>;

struct FecSendOptions {
  std::uint32_t repairs = 2;    // R
  std::uint64_t drop_every = 0; // D
  // With workers waiting for a window slot and no Ack for this long, one slot is added, so a
  // receiver that loses track of a chunk's Ack cannot stall the file for good.
  std::chrono::milliseconds window_stall{std::chrono::seconds(10)};
};

// Sends one batch: charges the throttle once, leaves out every D-th datagram (D != 0), sends the
// rest in order; a failed send ends the batch with "fec send: {}".
boost::asio::awaitable<std::expected<void, std::string>> send_fec_batch(const FecBatch& batch,
                                                                        const FecDatagramSend& send,
                                                                        TransferProgress* progress,
                                                                        std::uint64_t drop_every);

// The lane over args.connection with R and D from NILVO_FEC_OVERHEAD and NILVO_TEST_FEC_DROP_EVERY.
boost::asio::awaitable<SendResult> fec_send(FecSendArgs args);
// The lane over any datagram send.
boost::asio::awaitable<SendResult> fec_send_via(FecSendArgs args, FecDatagramSend send, FecSendOptions options);

}  // namespace nilvo::agent
