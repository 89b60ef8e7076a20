#pragma once
// `TagStatus`: the daemon's one in-memory view of the signed-in account's tag, shared by the
// /api/tag handlers, the tag sync loop and the tag inbox through WebdState::tag_status.
//
// Two short-held blocking locks, never held together nor with the tag peer table's, never
// across an await or a network call: `mu` over the status proper (with the offers this daemon
// staged), `inbox_mu` over the inbox task's handle. `inbox_generation` moves by atomic
// increment only; an inbox task ends once it differs from the value it was started with.
//
// The wake-up of the tag sync loop is the account's one change signal
// (AccountState::account_changed): sign-in, sign-out, two-factor set-up, profile reset, the
// settings save, the tag claim and the tag setting ring it.

#include "agent/send/host_state.hpp"
#include "runtime/task.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::webd {

struct WebdState;    // webd/shell/state.hpp

// Starts the tag inbox task for the state, the signalling URL and the inbox generation it
// belongs to (the inbox module installs it; without one the sync loop starts no inbox).
using InboxStarter = std::function<runtime::Task<void>(const WebdState&, std::string signal_url,
                                                       std::uint64_t generation)>;

// An outgoing offer this daemon created and can still serve: the recipient and the catalog
// prepared for it.
struct StagedOffer {
  std::string to;
  agent::HostStatePtr host;
};

struct TagStatusFields {
  std::optional<std::string> account;                  // absent while signed out
  std::optional<std::string> tag;                      // only while claimed
  std::optional<std::vector<std::string>> server_caps;  // absent until the inbox learns them
  std::map<std::string, StagedOffer> staged_offers;    // by the offer id the tag service issued
  bool loaded = false;
  bool unsupported = false;
  bool claimed = false;
  bool enabled = false;
  bool has_key = false;
  bool key_registered = false;
  bool identity_ready = false;
  bool inbox_up = false;
};

struct TagStatus {
  std::mutex mu;
  TagStatusFields fields;

  std::atomic<std::uint64_t> inbox_generation{0};

  std::mutex inbox_mu;
  std::optional<runtime::Task<void>> inbox;
  InboxStarter start_inbox;  // under inbox_mu
};

// Raises the inbox generation, aborts the inbox task when one is stored (the slot is emptied)
// and clears inbox_up.
void stop_tag_inbox(TagStatus& status);

}  // namespace nilvo::webd
