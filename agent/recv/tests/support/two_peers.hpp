#pragma once
// Test helper: one sender and one receiver session in this process over a testkit link pair.
// The sender offers a path (file or folder) from a HostState hashed up front; the receiver
// writes into a FolderSink, asks for every offered file, and ends the session once each has
// been reported ready (or the session ended by itself).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/progress/transfer_progress.hpp"
#include "agent/recv/receiver_hooks.hpp"
#include "agent/send/sender_session.hpp"
#include "runtime/runtime.hpp"
#include "tests/testkit/link_pair.hpp"

namespace nilvo::agent::test {

enum class LinkKind { Https, Quic, Bonded };
const char* link_kind_name(LinkKind k);
std::expected<testkit::LinkPair, std::string> make_pair(runtime::Runtime& rt, LinkKind kind);

struct TransferOutcome {
  std::expected<void, std::string> receiver;
  std::expected<void, std::string> sender;
  std::vector<std::string> ready;  // file names the receiver reported ready, in order
  std::vector<std::uint64_t> ready_bytes;  // and the byte counts of those reports
  TransferProgressPtr receiver_progress;
};

struct TransferSetup {
  TransferSetup(std::filesystem::path src, std::filesystem::path dst)
      : source(std::move(src)), destination(std::move(dst)) {}
  std::filesystem::path source;  // file or folder offered
  std::filesystem::path destination;
  bool use_cv_layer = false;
  std::chrono::seconds limit{120};
  // Handed to run_sender (codec and compression preset); fan-out hosts use their own.
  SenderOptions sender_options{};
  // Runs after the offer was hashed, before the sender starts (to change a source file).
  std::function<void()> after_hash;
  // The receiving session's observers over its progress record, beside its update task (every
  // receiver of a fan-out); empty: none.
  std::function<ReceiverObservers(const TransferProgressPtr&)> observers{};
};

// Installs an accepting SAS handler, runs both sides, returns both results.
TransferOutcome run_transfer(runtime::Runtime& rt, testkit::LinkPair& pair, const TransferSetup& setup);

// A fan-out host (one host_send per pair, one shared offer) and one receiver per pair, each
// writing into destination / "r<k>".
std::vector<TransferOutcome> run_fanout(runtime::Runtime& rt, std::vector<testkit::LinkPair*> pairs,
                                        const TransferSetup& setup);

// An empty folder `name` below this process's own temporary folder (made with mkdtemp, removed
// when the process ends).
std::filesystem::path fresh_dir(const std::string& name);

// Writes `size` bytes made by `fill(offset)` (or a sparse file with a few bytes when sparse).
void write_file(const std::filesystem::path& p, std::uint64_t size, int pattern);
std::string read_file(const std::filesystem::path& p);

}  // namespace nilvo::agent::test
