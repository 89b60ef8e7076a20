#pragma once
// The typed records of one parsed `nilvo` command line: the global options (`Cli`) and the
// chosen command (`Commands`, one variant per top-level command, in the order of the tree).

#include "cli/conn_args.hpp"
#include "cli/family_args.hpp"
#include "cli/value_sets.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nilvo::cli {

struct Send {
  std::vector<std::string> file;
  std::optional<std::string> mirror_s3;
  std::vector<std::string> web_seed;
  PathArgs path;
  // Folder entries that cannot be sent are left out without failing the command.
  bool skip_unsendable = false;
};
struct Batch {
  std::string queue;
  ConnArgs conn;
  bool skip_unsendable = false;  // as Send's
};
struct Code {
  bool words = false;
};
struct Interfaces {};
struct EgressCheck {
  std::vector<boost::asio::ip::address> interface;
  std::string host;
};
struct SpeedCheck {
  std::vector<boost::asio::ip::address> interface;
  std::string host;
  std::string path;
  std::uint64_t mb = 6;
};
struct Speedtest {
  std::string server;
  std::string transport;
  std::size_t streams = 8;
  std::uint64_t secs = 10;
  bool multiconnect = false;
  std::vector<boost::asio::ip::address> interface;
};
struct Benchmark {
  BenchmarkCommand command;
};
struct Recv {
  std::optional<std::string> out;
  bool all = false;
  std::vector<std::uint64_t> files;
  bool pick = false;
  std::optional<std::string> web_seed;
  PathArgs path;
};
struct S3 {
  S3Command command;
};
struct Cloud {
  CloudCommand command;
  std::string signal;
  bool quic = false;
  std::optional<std::string> http_mode;
};
struct Tag {
  TagCommand command;
  std::string signal;
};
struct Login {
  bool google = false;
  bool device = false;
  bool setup_2fa = false;
};
struct Logout {};
struct Whoami {};
struct ProfileReset {
  bool confirm = false;
};
struct Diagnostics {
  DiagnosticsCommand command;
};
struct Config {
  ConfigCommand command;
};

// The names the transfer commands were written against.
using SendCmd = Send;
using BatchCmd = Batch;
using RecvCmd = Recv;

using Commands = std::variant<Send, Batch, Code, Interfaces, EgressCheck, SpeedCheck, Speedtest,
                              Benchmark, Recv, S3, Cloud, Tag, Login, Logout, Whoami, ProfileReset,
                              Diagnostics, Config>;

struct Cli {
  Commands command;
  bool no_usage_stats = false;
  bool no_connection_diagnostics = false;
  bool assume_yes = false;
  std::optional<SecurityProfileArg> security_profile;
  bool require_verify = false;
  bool json = false;
};

}  // namespace nilvo::cli
