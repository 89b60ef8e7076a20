#pragma once
// Runner tests over a link pair: the session each side gets, and a receive that takes every
// offered file into a folder.

#include "agent/runner/recv_runner.hpp"
#include "agent/sink/sink.hpp"
#include "transport/link.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nilvo::agent::test {

inline SessionLink session_for(const transport::LinkPtr& link, std::uint8_t role) {
  SessionLink s;
  s.link = link;
  s.role = role;
  s.sas = "12345678";
  s.peer_fingerprint = std::string(64, 'a');
  return s;
}

// Runs the receive runner on `listener` as the listening side, selecting every offered file into
// `dest`; `asked` (optional) is set once the selection was asked for. A refused receive closes the
// link, as the attempt loop does.
inline boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> receive_everything(
    transport::LinkPtr listener, std::filesystem::path dest,
    std::shared_ptr<std::atomic<bool>> asked = nullptr) {
  auto receiving = session_for(listener, 1);
  RecvShared shared;
  shared.dest_dir = dest.string();
  SelectionOp select = [asked](const std::vector<OfferedFile>& files) {
    if (asked) asked->store(true);
    std::vector<std::uint64_t> all;
    for (std::uint64_t i = 0; i < files.size(); ++i) all.push_back(i);
    return all;
  };
  auto receiver = run_recv_transfer(receiving, FolderSink::make(shared.dest_dir), shared,
                                    make_transfer_progress(), select);
  auto got = co_await std::move(receiver);
  if (!got) receiving.link->close(0, {});
  co_return got;
}

}  // namespace nilvo::agent::test
