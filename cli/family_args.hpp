/*
 * Plain data that carries a parsed subcommand from the extraction step to the code that runs it.
 * The alternative held by a record's variant says which subcommand was given, and the reader
 * selects it with std::holds_alternative or std::get. Extraction fills several of these structs by
 * position, so field order is part of the contract: swapping two fields of the same type still
 * compiles but exchanges their values.
 */
#pragma once
// The records of the command families that take a further subcommand: `s3`, `cloud`, `tag`
// (with `contacts`, `offers`, `pins`), `config`, `benchmark` and `diagnostics`. Each record
// holds one variant per subcommand, in the order of the subcommands in help; every field is
// named after the argument it comes from.

#include "cli/conn_args.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nilvo::cli {

// Structs without fields serve as tags: being the held alternative is all they say. A
// default-constructed record holds the first alternative, Providers, so it does not mean "nothing
// chosen".
struct S3Command {
  struct Providers {};
  struct Add {
    std::string name;
    std::string provider;
    std::string bucket;
    std::string endpoint;
    std::string region;
    std::string access_key;
    std::string secret;
    bool path_style = false;
    bool allow_http = false;
    bool checksum = false;
    std::string prefix;
  };
  struct Ls {};
  struct Rm {
    std::string name;
  };
  struct Test {
    std::string name;
  };
  struct CreateBucket {
    std::string name;
  };
  struct Autotune {
    std::string name;
    std::uint64_t mb = 32;
  };
  struct Speedtest {
    std::string name;
    std::uint64_t mb = 16;
    std::size_t parallel = 8;
  };
  struct Delete {
    std::string name;
    std::string key;
  };
  struct Mv {
    std::string name;
    std::string from;
    std::string to;
  };
  struct Mkdir {
    std::string name;
    std::string path;
  };
  struct List {
    std::string name;
    std::string prefix;
  };
  struct Up {
    std::string name;
    std::string local;
    std::string dest;
    std::size_t parallel = 8;
    // A list that may be empty, so code reading it has to handle no address as well as several.
    std::vector<boost::asio::ip::address> interface;
  };
  struct Down {
    std::string name;
    std::string key;
    std::string out;
    std::size_t parallel = 8;
    std::vector<boost::asio::ip::address> interface;
  };
  std::variant<Providers, Add, Ls, Rm, Test, CreateBucket, Autotune, Speedtest, Delete, Mv, Mkdir,
               List, Up, Down>
      command;
};

struct CloudCommand {
  struct Status {};
  struct Ls {
    std::string path;
  };
  struct Up {
    std::string local;
    std::string dest;
    bool force = false;
  };
  struct Down {
    std::string path;
    // Absent and empty are different states here; test the optional before using the text.
    std::optional<std::string> to;
    bool dir = false;
  };
  struct Rm {
    std::string path;
    bool dir = false;
  };
  struct Mkdir {
    std::string path;
  };
  struct Mv {
    std::string from;
    std::string to;
  };
  struct Share {
    std::string path;
    bool dir = false;
    std::optional<std::string> password;
    // This expiry is named in hours while the one in EditShare is named in seconds, so a value
    // cannot be copied across as it is: 24 here matches 86400 there.
    std::optional<std::uint64_t> expires_hours;
    std::optional<std::uint64_t> max_downloads;
  };
  struct Shares {};
  struct EditShare {
    std::string token;
    std::optional<std::uint64_t> expires_secs;
    std::optional<std::uint64_t> max_downloads;
    std::optional<std::string> password;
    // Kept apart from password so that an absent password can mean "not given" while removal is
    // asked for explicitly.
    bool clear_password = false;
  };
  struct Unshare {
    std::string token;
  };
  struct Speedtest {
    std::uint64_t mb = 16;
    std::uint64_t parallel = 4;
    bool forget = false;
  };
  std::variant<Status, Ls, Up, Down, Rm, Mkdir, Mv, Share, Shares, EditShare, Unshare, Speedtest>
      command;
};

struct ContactsCommand {
  struct Add {
    std::string tag;
  };
  struct Accept {
    std::string tag;
  };
  struct Decline {
    std::string tag;
  };
  struct Rm {
    std::string tag;
  };
  std::variant<Add, Accept, Decline, Rm> command;
};

struct OffersCommand {
  struct Accept {
    std::string id;
    std::optional<std::string> out;
    // Only accepting carries connection settings; the other two alternatives hold just the id.
    TagConnArgs conn;
  };
  struct Decline {
    std::string id;
  };
  struct Cancel {
    std::string id;
  };
  std::variant<Accept, Decline, Cancel> command;
};

struct PinsCommand {
  struct Forget {
    std::string tag;
  };
  // A variant even with one alternative, so it is read the same way as the other families.
  std::variant<Forget> command;
};

// Contacts, Offers and Pins nest a second record in an optional. Check that the optional holds a
// value before visiting the inner variant; absence is a valid request, not an error.
struct TagCommand {
  struct Me {};
  struct Suggest {
    std::optional<std::string> base;
  };
  struct Check {
    std::string name;
  };
  struct Claim {
    std::string name;
  };
  struct Enable {};
  struct Disable {};
  struct Contacts {
    std::optional<ContactsCommand> command;  // absent: list the contacts and requests
  };
  struct Offers {
    std::optional<OffersCommand> command;  // absent: list the pending offers
  };
  struct Send {
    std::string to;
    std::vector<std::string> file;
    TagConnArgs conn;
    bool skip_unsendable = false;  // as the plain send's
  };
  struct Msg {
    std::string to;
    std::vector<std::string> text;
  };
  struct Log {
    std::string peer;
    // Signed, unlike the other numbers in these records, so the type alone does not rule out a
    // value below zero.
    std::int64_t limit = 50;
  };
  struct Pins {
    std::optional<PinsCommand> command;  // absent: list the pins
  };
  struct Listen {
    std::string out;
    bool auto_accept_contacts = false;
    TagConnArgs conn;
  };
  std::variant<Me, Suggest, Check, Claim, Enable, Disable, Contacts, Offers, Send, Msg, Log, Pins,
               Listen>
      command;
};

struct ConfigCommand {
  struct Get {
    std::string key;
  };
  struct Set {
    std::string key;
    std::string value;
  };
  struct Unset {
    std::string key;
  };
  struct List {
    bool all = false;
  };
  struct Path {};
  std::variant<Get, Set, Unset, List, Path> command;
};

struct BenchmarkCommand {
  struct Hardware {
    // The default counts only for a record built without arguments; benchmark_command_from_matches
    // passes the parsed number over it.
    std::uint64_t mb = 1024;
    std::optional<std::string> path;
    bool loopback = false;
  };
  // dispatch_command reads Hardware with std::get and no prior test, so a second alternative would
  // make it throw std::bad_variant_access until that code branches.
  std::variant<Hardware> command;
};

struct DiagnosticsCommand {
  struct Status {};
  struct Clear {
    // False by default, so a Clear built without arguments leads to the warning and not to
    // deletion.
    bool confirm = false;
  };
  // run_diagnostics_command treats whatever is not Status as Clear; a third alternative needs its
  // own branch there before that std::get.
  std::variant<Status, Clear> command;
};

}  // namespace nilvo::cli
