#pragma once
// The connection options of a transfer as records: `ConnArgs` (send, batch, recv), `PathArgs`
// (`--code` + `ConnArgs`) and `TagConnArgs` (the transfers to or from a tag: no `--signal`, no
// `--lan`; the signalling URL is the `tag` command's own).

#include "cli/value_sets.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::cli {

struct ConnArgs {
  std::string signal;
  bool lan = false;
  bool relay = false;
  bool no_relay_fallback = false;
  bool force_turn = false;
  TransportArg transport = TransportArg::Auto;
  bool multiconnect = false;
  std::vector<boost::asio::ip::address> interface;
  double bandwidth = 0;  // megabits per second
  CompressArg compress = CompressArg::Off;
  CompressLevelArg compress_level = CompressLevelArg::Default;
  CipherArg cipher = CipherArg::Auto;
  std::optional<std::uint64_t> wait;  // seconds
};

struct PathArgs {
  std::optional<std::string> code;
  ConnArgs conn;
};

struct TagConnArgs {
  bool relay = false;
  bool no_relay_fallback = false;
  bool force_turn = false;
  TransportArg transport = TransportArg::Auto;
  bool multiconnect = false;
  std::vector<boost::asio::ip::address> interface;
  double bandwidth = 0;
  CompressArg compress = CompressArg::Off;
  CompressLevelArg compress_level = CompressLevelArg::Default;
  CipherArg cipher = CipherArg::Auto;
  std::optional<std::uint64_t> wait;
};

// How long a tag transfer holds its room when `--wait` was not given.
inline constexpr std::uint64_t kTagTransferWaitSecs = 600;

// The `ConnArgs` a tag transfer runs with: `signal` the tag command's URL, `lan` false, the
// other options copied, `wait` the given value (0 included) or 600.
ConnArgs conn_args_from_tag(const TagConnArgs& tag, std::string_view signal);

}  // namespace nilvo::cli
