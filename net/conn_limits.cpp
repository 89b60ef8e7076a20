#include "net/conn_limits.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"

#include <malloc.h>

#include <algorithm>

namespace nilvo::net {

namespace asio = boost::asio;

asio::ip::address canonical_address(const asio::ip::address& addr) {
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  }
  return addr;
}

asio::ip::address address_group(const asio::ip::address& addr) {
  auto plain = canonical_address(addr);
  if (plain.is_v4()) return plain;
  auto bytes = plain.to_v6().to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes);
}

PendingConnections::Permit::~Permit() {
  if (!slot_) return;
  auto gate = slot_->gate;
  std::lock_guard lock(gate->mutex_);
  gate->release_locked(*slot_);
}

void PendingConnections::Permit::on_shed(std::function<void()> shed) {
  std::lock_guard lock(slot_->gate->mutex_);
  slot_->shed = std::move(shed);
}

void PendingConnections::Permit::idle(bool idle) {
  std::lock_guard lock(slot_->gate->mutex_);
  slot_->gate->set_idle_locked(slot_, idle);
}

void PendingConnections::Permit::lingering() {
  std::lock_guard lock(slot_->gate->mutex_);
  slot_->gate->set_lingering_locked(slot_);
}

void PendingConnections::set_lingering_locked(const std::shared_ptr<Slot>& slot) {
  if (slot->released) return;
  if (slot->idle_key != 0) idle_.erase(slot->idle_key);
  slot->idle_key = next_linger_key_++;
  slot->idle_since = std::chrono::steady_clock::time_point::min();
  idle_.emplace(slot->idle_key, slot);
}

void PendingConnections::set_idle_locked(const std::shared_ptr<Slot>& slot, bool idle) {
  if (slot->released || idle == (slot->idle_key != 0)) return;
  if (idle) {
    slot->idle_key = next_idle_key_++;
    slot->idle_since = runtime::now();
    idle_.emplace(slot->idle_key, slot);
  } else {
    idle_.erase(slot->idle_key);
    slot->idle_key = 0;
  }
}

void PendingConnections::release_locked(Slot& slot) {
  if (slot.released) return;
  slot.released = true;
  if (slot.idle_key != 0) idle_.erase(slot.idle_key);
  slot.idle_key = 0;
  if (slot.counted) {
    auto it = per_address_.find(slot.addr);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
  --total_;
}

std::optional<PendingConnections::Permit> PendingConnections::try_admit(const asio::ip::address& peer) {
  auto permit = admit(peer);
  if (!permit) return std::nullopt;
  return std::move(*permit);
}

std::expected<PendingConnections::Permit, PendingConnections::Refused> PendingConnections::admit(
    const asio::ip::address& peer) {
  const auto plain = canonical_address(peer);
  const bool counted = limits_.per_address != 0 && !(limits_.exempt && limits_.exempt(plain));
  const auto addr = address_group(plain);
  std::function<void()> shed;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    std::size_t held = 0;
    if (counted) {
      auto it = per_address_.find(addr);
      if (it != per_address_.end()) held = it->second;
      if (held >= limits_.per_address) return std::unexpected(Refused::per_address);
    }
    if (limits_.total != 0 && total_ >= limits_.total) {
      // Half an equal share: at a full share, places went back and forth between the flood's
      // addresses (one under its share took a place from one at it, which was then under).
      const bool has_share =
          held != 0 && 2 * held >= std::max<std::size_t>(1, limits_.total / std::max<std::size_t>(1, per_address_.size()));
      const auto young = has_share ? std::max(limits_.shed_after, limits_.shed_after_share) : limits_.shed_after;
      // Full: the connection idle longest makes room, if there is one that can be closed. The
      // idle ones are in the order they went idle, so the first too young ends the search.
      const auto now = runtime::now();
      std::shared_ptr<Slot> victim;
      for (auto it = idle_.begin(); it != idle_.end() && !victim; ++it) {
        auto candidate = it->second.lock();
        if (!candidate || candidate->released) continue;
        const bool lingering = candidate->idle_key < kIdleKeys;
        if (!lingering && now - candidate->idle_since < young) break;
        if (candidate->shed) victim = std::move(candidate);
      }
      if (!victim) return std::unexpected(has_share ? Refused::share : Refused::full);
      release_locked(*victim);
      shed = std::move(victim->shed);
      ++shed_;
    }
    if (counted) ++per_address_[addr];
    ++total_;
    slot = std::make_shared<Slot>();
    slot->gate = shared_from_this();
    slot->addr = addr;
    slot->counted = counted;
    slot->idle_key = next_idle_key_++;
    slot->idle_since = runtime::now();
    idle_.emplace(slot->idle_key, slot);
  }
  if (shed) shed();
  return Permit(std::move(slot));
}

PendingConnections::Live::~Live() {
  if (gate_) gate_->leave();
}

PendingConnections::Live PendingConnections::enter() {
  std::lock_guard lock(mutex_);
  ++live_;
  peak_ = std::max(peak_, live_);
  return Live(shared_from_this());
}

void PendingConnections::leave() {
  bool trim = false;
  {
    std::lock_guard lock(mutex_);
    --live_;
    if (limits_.trim_after != 0 && peak_ >= limits_.trim_after && live_ <= peak_ / 4) {
      peak_ = live_;
      trim = true;
    }
  }
  // The burst has drained: give the heap's free pages back, off the network threads.
  if (trim) (void)runtime::BlockingPool::global().submit([] { ::malloc_trim(0); });
}

std::size_t PendingConnections::open() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t PendingConnections::shed_count() const {
  std::lock_guard lock(mutex_);
  return shed_;
}

std::size_t PendingConnections::open_from(const asio::ip::address& peer) const {
  std::lock_guard lock(mutex_);
  auto it = per_address_.find(address_group(peer));
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace nilvo::net
