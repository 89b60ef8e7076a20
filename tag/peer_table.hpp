#pragma once
// The tag peers of a front end's running tag-room transfers, by room token: what the SAS step
// of a tag room reads (the other party's tag, to check its identity key against the pin,
// tag/sas_steps.hpp) and marks (confirmed by the pin). A transfer enters its own context before
// it connects and holds the handle it got for as long as it runs; dropping the handle takes the
// context out again. Other transfers, tag rooms or not, a join or an account change leave it
// alone. A front end that runs one transfer at a time holds at most one entry.
//
// One mutex, held only for a lookup or an update, never with another lock, never across an
// await.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nilvo::tag {

// The tag peer of one tag-room transfer, stored by the tag offer flows for the SAS step of that
// room to read.
struct PendingTagPeer {
  std::string room_token;             // the tag room's room code
  std::string peer_tag;               // the other party's tag
  std::optional<std::string> detail;  // the tag flows' own note
  bool pin_confirmed = false;         // set when the pin confirmed the peer without asking
};

class TagPeerTable {
 public:
  // Removes its context when dropped, unless another one has since replaced it.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class TagPeerTable;
    Registration(std::shared_ptr<TagPeerTable> table, std::string room_token, std::uint64_t serial);
    void release();
    std::shared_ptr<TagPeerTable> table_;
    std::string room_token_;
    std::uint64_t serial_ = 0;
  };

  // Enters the context under its room token (replacing one already there).
  static Registration add(const std::shared_ptr<TagPeerTable>& table, PendingTagPeer context);
  // Enters {room, peer tag, offer id, unconfirmed}.
  static Registration set_pending_tag_peer(const std::shared_ptr<TagPeerTable>& table, std::string room,
                                           std::string peer_tag, std::optional<std::string> offer_id);
  // The context of this tag room, if a running transfer entered one.
  std::optional<PendingTagPeer> find(const std::string& room_token) const;
  // Marks the room's context as confirmed by its pin; false when there is none.
  bool mark_pin_confirmed(const std::string& room_token);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t serial = 0;
    PendingTagPeer context;
  };
  void remove(const std::string& room_token, std::uint64_t serial);
  mutable std::mutex mu_;
  std::uint64_t next_serial_ = 1;
  std::map<std::string, Entry> entries_;
};

// Runs `body` with the context entered; it is taken out when `body` ends, however it ends
// (an aborted task's frame drops the handle too).
boost::asio::awaitable<void> holding_tag_peer(TagPeerTable::Registration registration,
                                              boost::asio::awaitable<void> body);

}  // namespace nilvo::tag
