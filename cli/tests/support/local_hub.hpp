#pragma once
// A real hub (rendezvous only, no TCP relay) on 127.0.0.1 with a runtime of its own, for the
// tests that run two `nilvo` processes against it.

#include "runtime/runtime.hpp"
#include "signal-server/hub.hpp"

#include <cstdint>
#include <string>

namespace nilvo::cli::test_support {

class LocalHub {
 public:
  LocalHub();
  ~LocalHub();
  LocalHub(const LocalHub&) = delete;
  LocalHub& operator=(const LocalHub&) = delete;
  // "ws://127.0.0.1:{port}/ws"
  std::string url() const;

 private:
  runtime::Runtime rt_;
  signal_server::HubRouter router_;
  std::uint16_t port_ = 0;
};

}  // namespace nilvo::cli::test_support
