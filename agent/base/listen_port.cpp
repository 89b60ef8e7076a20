/*
 * Holds one process-wide port number in an atomic; relaxed order is enough because no other data
 * is published through it.
 */
#include "agent/base/listen_port.hpp"

#include <atomic>

namespace nilvo::agent {

namespace {

std::atomic<std::uint16_t>& peer_port_cell() {
  static std::atomic<std::uint16_t> cell{0};
  return cell;
}

}  // namespace

void set_peer_listen_port(std::uint16_t port) { peer_port_cell().store(port, std::memory_order_relaxed); }

std::uint16_t peer_listen_port() { return peer_port_cell().load(std::memory_order_relaxed); }

}  // namespace nilvo::agent
