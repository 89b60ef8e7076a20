#pragma once
// What a pause tells whoever asked for it. A pause request may carry a ticket: the file the
// pause stopped calls kept() once nothing more of it is written (the chunks being written when
// the pause came are on disk, no further chunk is taken, and its resume journal is written),
// with the bytes the file then holds; a pause that stopped no file (none was being received, or
// it came too late, the file being whole) lets its ticket go untold. Either way the asker learns
// that the pause is over when the last copy of its ticket goes.
//
//   auto [ticket, over] = pause_ticket();
//   pauses.try_send(PauseRequest{std::move(ticket)});
//   auto kept = co_await over.recv();  // the bytes kept, or OneshotError::sender_dropped

#include "runtime/oneshot.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace nilvo::agent {

class PauseTicket {
 public:
  virtual ~PauseTicket() = default;
  // Called at most once, by the file the pause stopped.
  virtual void kept(std::uint64_t bytes) = 0;
};
using PauseTicketPtr = std::shared_ptr<PauseTicket>;

// A ticket and the answer its asker awaits.
std::pair<PauseTicketPtr, runtime::OneshotReceiver<std::uint64_t>> pause_ticket();

}  // namespace nilvo::agent
