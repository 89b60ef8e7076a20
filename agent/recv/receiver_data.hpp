#pragma once
// The data phase and the completion of the per-file receiver (see receiver_main.hpp): the
// chunk producers are started and awaited, a pause is honoured, and the finished file is
// verified against its root hash, moved into place and answered with Done.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/recv/receiver_main.hpp"
#include "agent/sink/chunk_reader.hpp"
#include "agent/sink/resume_journal.hpp"
#include "agent/sink/sink.hpp"

namespace nilvo::agent {

// What the set-up hands the data phase.
struct FileState {
  FileManifest manifest;
  Components components;
  std::chrono::steady_clock::time_point start;
  ResumeJournalPtr journal;
  PartialWriterPtr partial;
  // The chunks the journal held from an earlier attempt when the file began (its bitmap; empty
  // when none).
  std::vector<std::uint8_t> held_at_start;
  // The ticket of the pause that stopped the file, told what the file keeps once its pause is
  // over (agent/recv/pause_ticket.hpp).
  PauseTicketPtr pause_ticket;
};

// Chunk bytes the marked chunks of `bitmap` stand for: chunkSize each, the last one its short length.
std::uint64_t held_bytes(const FileManifest& m, const std::vector<std::uint8_t>& bitmap);

// The path a file of the offer (`display`: its relPath, else its name) is saved under below the
// destination folder, from the path it was reserved or placed at: its folders in the offer and
// the name the destination gave it ("big/b (1).bin").
std::string saved_as(std::string_view display, const std::filesystem::path& placed);

// Tunables of the data phase (tests shorten them).
struct DataPhaseTimings {
  std::chrono::milliseconds stream_wait{std::chrono::seconds(60)};
  std::chrono::milliseconds reader_grace{std::chrono::seconds(5)};
  // Router mode gives the file up once no reader is left and no chunk was stored for this
  // long (the chunk time-out): a sender that went away leaves no stream to wait for.
  std::chrono::milliseconds stall{std::chrono::seconds(std::min<std::uint64_t>(chunk_timeout(), 1'000'000'000))};
  std::chrono::milliseconds stall_check{std::chrono::seconds(1)};
};

boost::asio::awaitable<std::expected<std::string, std::string>> receive_file_data(ReceiverFileInputs& in,
                                                                                  FileState& st);

}  // namespace nilvo::agent
