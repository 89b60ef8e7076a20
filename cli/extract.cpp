/*
 * Builds the typed Cli record from a matched command line. commands_from_matches takes the chosen
 * subcommand, command_from picks a builder by its name, and as_command or wrap lifts the result
 * into the Commands variant; the global options are then gathered over all levels of the command
 * line. Arguments are looked up by string ids, which have to agree with those the command tree
 * declares. The connection and path builders are shared by several commands.
 */
#include "cli/extract.hpp"

#include "cli/command_tree.hpp"

#include <type_traits>

namespace nilvo::cli {

namespace {

// The fields shared by `ConnArgs` and `TagConnArgs`, in record order; `ConnArgs` starts with
// `signal` and `lan`.
template <class R>
Extracted<R> connection_fields(const Matches& m) {
  R r;
  // These members are named through R, so for TagConnArgs the branch is discarded without being
  // instantiated, and that record needs neither member. An ordinary if would have to compile for
  // both types. The signal of `tag` comes from family_signal instead.
  if constexpr (std::is_same_v<R, ConnArgs>) {
    NILVO_CLI_TAKE(signal, m.text("signal"));
    NILVO_CLI_TAKE(lan, m.flag("lan"));
    r.signal = std::move(signal);
    r.lan = lan;
  }
  NILVO_CLI_TAKE(relay, m.flag("relay"));
  NILVO_CLI_TAKE(no_relay_fallback, m.flag("no_relay_fallback"));
  NILVO_CLI_TAKE(force_turn, m.flag("force_turn"));
  NILVO_CLI_TAKE(transport, m.member<TransportArg>("transport", transport_mode_from_str));
  NILVO_CLI_TAKE(multiconnect, m.flag("multiconnect"));
  // Assigned directly, as is wait below: neither goes through NILVO_CLI_TAKE, so neither adds an
  // error return here.
  r.interface = m.addresses("interface");
  NILVO_CLI_TAKE(bandwidth, m.rate("bandwidth"));
  NILVO_CLI_TAKE(compress, m.member<CompressArg>("compress", compress_mode_from_str));
  NILVO_CLI_TAKE(compress_level, m.member<CompressLevelArg>("compress_level", compress_level_from_str));
  NILVO_CLI_TAKE(cipher, m.member<CipherArg>("cipher", cipher_from_str));
  r.relay = relay;
  r.no_relay_fallback = no_relay_fallback;
  r.force_turn = force_turn;
  r.transport = transport;
  r.multiconnect = multiconnect;
  r.bandwidth = bandwidth;
  r.compress = compress;
  r.compress_level = compress_level;
  r.cipher = cipher;
  r.wait = m.optional_unsigned("wait");
  return r;
}

Extracted<Send> send_from(const Matches& m) {
  std::vector<std::string> file = m.texts("file");
  // An empty list is reported as a missing argument, so a Send record built here has at least one
  // file.
  if (file.empty()) return std::unexpected(missing_argument("file"));
  auto mirror_s3 = m.optional_text("mirror_s3");
  auto web_seed = m.texts("web_seed");
  NILVO_CLI_TAKE(path, path_args_from_matches(m));
  NILVO_CLI_TAKE(skip_unsendable, m.flag("skip_unsendable"));
  // The values are matched to the fields by position, so this order has to follow the declaration
  // of Send.
  return Send{std::move(file), std::move(mirror_s3), std::move(web_seed), std::move(path), skip_unsendable};
}

Extracted<Batch> batch_from(const Matches& m) {
  NILVO_CLI_TAKE(queue, m.text("queue"));
  NILVO_CLI_TAKE(conn, conn_args_from_matches(m));
  NILVO_CLI_TAKE(skip_unsendable, m.flag("skip_unsendable"));
  return Batch{std::move(queue), std::move(conn), skip_unsendable};
}

Extracted<EgressCheck> egress_check_from(const Matches& m) {
  auto interface = m.addresses("interface");
  NILVO_CLI_TAKE(host, m.text("host"));
  return EgressCheck{std::move(interface), std::move(host)};
}

Extracted<SpeedCheck> speed_check_from(const Matches& m) {
  auto interface = m.addresses("interface");
  NILVO_CLI_TAKE(host, m.text("host"));
  NILVO_CLI_TAKE(path, m.text("path"));
  NILVO_CLI_TAKE(mb, m.unsigned_number("mb"));
  return SpeedCheck{std::move(interface), std::move(host), std::move(path), mb};
}

Extracted<Speedtest> speedtest_from(const Matches& m) {
  NILVO_CLI_TAKE(server, m.text("server"));
  NILVO_CLI_TAKE(transport, m.text("transport"));
  NILVO_CLI_TAKE(streams, m.unsigned_number("streams"));
  NILVO_CLI_TAKE(secs, m.unsigned_number("secs"));
  NILVO_CLI_TAKE(multiconnect, m.flag("multiconnect"));
  // The cast is written out because brace initialisation rejects an implicit narrowing conversion,
  // which this would be where std::size_t is narrower than the parsed number.
  return Speedtest{std::move(server), std::move(transport), static_cast<std::size_t>(streams), secs,
                   multiconnect, m.addresses("interface")};
}

Extracted<Recv> recv_from(const Matches& m) {
  auto out = m.optional_text("out");
  NILVO_CLI_TAKE(all, m.flag("all"));
  auto files = m.indices("files");
  NILVO_CLI_TAKE(pick, m.flag("pick"));
  auto web_seed = m.optional_text("web_seed");
  NILVO_CLI_TAKE(path, path_args_from_matches(m));
  return Recv{std::move(out), all, std::move(files), pick, std::move(web_seed), std::move(path)};
}

namespace {

// The `--signal` of `cloud` and of `tag` (each on the family command only): its value, else the
// family's own default.
Extracted<std::string> family_signal(const Matches& m) {
  // Stays empty until a level yields a value; if several do, the last one in the chain wins. The
  // default is consulted only afterwards, so it cannot hide a value that was given.
  std::optional<std::string> signal;
  for (const Matches& level : m.chain()) {
    if (auto s = level.optional_text("signal")) signal = std::move(s);
  }
  if (signal) return std::move(*signal);
  // The default is read from the option declared on m itself, the family command. An undeclared
  // option and an empty default both end as a missing argument, so the result is never an empty
  // default.
  const auto* own = m.option("signal");
  if (own == nullptr || own->get_default_str().empty()) return std::unexpected(missing_argument("signal"));
  return own->get_default_str();
}

}  // namespace

// `--quic` and `--http-mode` of `cloud` may stand on `cloud` and after its subcommand; its
// `--signal` stands on `cloud` alone (family_signal finds it there).
Extracted<Cloud> cloud_from(const Matches& m) {
  // The subcommand is extracted before the signal, so when both are wrong its error is the one
  // returned.
  NILVO_CLI_TAKE(command, cloud_command_from_matches(m));
  NILVO_CLI_TAKE(signal, family_signal(m));
  bool quic = false;
  std::optional<std::string> http_mode;
  for (const Matches& level : m.chain()) {
    // Skipping the level passes over http_mode as well, so a level that takes --http-mode has to
    // declare --quic too for its value to be seen.
    if (level.option("quic") == nullptr) continue;
    NILVO_CLI_TAKE(q, level.flag("quic"));
    // The two options combine differently: --quic on one level stays on whatever the other level
    // says, while a later --http-mode replaces an earlier one. With mode A on `cloud` and mode B
    // after its subcommand, B is kept.
    quic = quic || q;
    if (auto mode = level.optional_text("http_mode")) http_mode = std::move(mode);
  }
  return Cloud{std::move(command), std::move(signal), quic, std::move(http_mode)};
}

Extracted<Tag> tag_from(const Matches& m) {
  NILVO_CLI_TAKE(command, tag_command_from_matches(m));
  NILVO_CLI_TAKE(signal, family_signal(m));
  return Tag{std::move(command), std::move(signal)};
}

Extracted<Login> login_from(const Matches& m) {
  NILVO_CLI_TAKE(google, m.flag("google"));
  NILVO_CLI_TAKE(device, m.flag("device"));
  NILVO_CLI_TAKE(setup_2fa, m.flag("setup_2fa"));
  return Login{google, device, setup_2fa};
}

// Wraps a record that its own operation built into the top-level variant.
template <class Top, class Record>
Extracted<Commands> wrap(Extracted<Record> r) {
  // For builders that return the inner record: a DiagnosticsCommand, for example, is put inside
  // Diagnostics and that inside Commands. Top has to be named by the caller, since it cannot be
  // deduced from the argument. An error passes through unchanged.
  if (!r) return std::unexpected(r.error());
  return Commands{Top{std::move(*r)}};
}

// For builders that already return a top-level record, such as send_from with Send; here Top is
// deduced and no extra layer is added.
template <class Top>
Extracted<Commands> as_command(Extracted<Top> r) {
  if (!r) return std::unexpected(r.error());
  return Commands{std::move(*r)};
}

// Names are compared exactly, and each branch returns. A subcommand added to the tree needs a
// branch here too, or it ends at the unrecognized_subcommand return below.
Extracted<Commands> command_from(const Matches& c) {
  const std::string& n = c.name();
  if (n == "send") return as_command(send_from(c));
  if (n == "batch") return as_command(batch_from(c));
  if (n == "code") {
    NILVO_CLI_TAKE(words, c.flag("words"));
    return Commands{Code{words}};
  }
  if (n == "interfaces") return Commands{Interfaces{}};
  if (n == "egress-check") return as_command(egress_check_from(c));
  if (n == "speed-check") return as_command(speed_check_from(c));
  if (n == "speedtest") return as_command(speedtest_from(c));
  if (n == "benchmark") return wrap<Benchmark>(benchmark_command_from_matches(c));
  if (n == "recv") return as_command(recv_from(c));
  if (n == "s3") return wrap<S3>(s3_command_from_matches(c));
  if (n == "cloud") return as_command(cloud_from(c));
  if (n == "tag") return as_command(tag_from(c));
  if (n == "login") return as_command(login_from(c));
  if (n == "logout") return Commands{Logout{}};
  if (n == "whoami") return Commands{Whoami{}};
  if (n == "profile-reset") {
    NILVO_CLI_TAKE(confirm, c.flag("confirm"));
    return Commands{ProfileReset{confirm}};
  }
  if (n == "diagnostics") return wrap<Diagnostics>(diagnostics_command_from_matches(c));
  if (n == "config") return wrap<Config>(config_command_from_matches(c));
  return std::unexpected(unrecognized_subcommand(n));
}

// A global flag: present on the top level (else the tree and the record disagree), set when
// given on any level of the command line.
Extracted<bool> global_flag(const std::vector<Matches>& chain, std::string_view id) {
  bool on = false;
  for (const Matches& level : chain) {
    if (level.option(id) == nullptr) {
      // The top level is recognised by address, which works because the loop binds references to
      // the vector's own elements; iterating over copies would break the test. Deeper levels may
      // lack the option and are just skipped.
      if (&level == &chain.front()) return std::unexpected(missing_argument(id));
      continue;
    }
    NILVO_CLI_TAKE(given, level.flag(id));
    // Once set, the flag stays set: `nilvo --json send` and `nilvo send --json` both give true,
    // and a level without it does not switch it off.
    on = on || given;
  }
  return on;
}

}  // namespace

Extracted<ConnArgs> conn_args_from_matches(const Matches& m) { return connection_fields<ConnArgs>(m); }

Extracted<TagConnArgs> tag_conn_args_from_matches(const Matches& m) {
  return connection_fields<TagConnArgs>(m);
}

Extracted<PathArgs> path_args_from_matches(const Matches& m) {
  // An absent code is no error here and stays an empty optional in the record.
  auto code = m.optional_text("code");
  NILVO_CLI_TAKE(conn, conn_args_from_matches(m));
  return PathArgs{std::move(code), std::move(conn)};
}

Extracted<Cli> commands_from_matches(const Matches& top) {
  NILVO_CLI_TAKE(chosen, top.subcommand());
  // Runs before the global options are read, so an error in the command itself is reported ahead
  // of one in a global flag.
  NILVO_CLI_TAKE(command, command_from(chosen));
  // One vector serves all the lookups below; its front element is what global_flag takes as the
  // top level.
  const std::vector<Matches> chain = top.chain();
  NILVO_CLI_TAKE(no_usage_stats, global_flag(chain, "no_usage_stats"));
  NILVO_CLI_TAKE(no_connection_diagnostics, global_flag(chain, "no_connection_diagnostics"));
  NILVO_CLI_TAKE(assume_yes, global_flag(chain, "assume_yes"));
  // Unlike the flags, which are or-ed together, the profile is replaced by each level that gives
  // one, so the last wins. It stays empty when no level does, which lets later code tell "not
  // given" from a chosen profile.
  std::optional<SecurityProfileArg> profile;
  for (const Matches& level : chain) {
    if (auto p = level.optional_member<SecurityProfileArg>("security_profile", security_profile_from_str)) {
      profile = p;
    }
  }
  NILVO_CLI_TAKE(require_verify, global_flag(chain, "require_verify"));
  NILVO_CLI_TAKE(json, global_flag(chain, "json"));
  // Five of these values are plain bools passed by position, so two swapped ones would still
  // compile. Keep the order in step with the declaration of Cli.
  return Cli{std::move(command), no_usage_stats, no_connection_diagnostics, assume_yes, profile,
             require_verify, json};
}

Extracted<ConfigCommand> config_command_from_matches(const Matches& config) {
  NILVO_CLI_TAKE(sub, config.subcommand());
  const std::string& n = sub.name();
  if (n == "get") {
    NILVO_CLI_TAKE(key, sub.text("key"));
    return ConfigCommand{ConfigCommand::Get{std::move(key)}};
  }
  if (n == "set") {
    NILVO_CLI_TAKE(key, sub.text("key"));
    NILVO_CLI_TAKE(value, sub.text("value"));
    // The value stays text at this stage: `config set diagnostics_enabled true` gives the strings
    // "diagnostics_enabled" and "true".
    return ConfigCommand{ConfigCommand::Set{std::move(key), std::move(value)}};
  }
  if (n == "unset") {
    NILVO_CLI_TAKE(key, sub.text("key"));
    return ConfigCommand{ConfigCommand::Unset{std::move(key)}};
  }
  if (n == "list") {
    NILVO_CLI_TAKE(all, sub.flag("all"));
    return ConfigCommand{ConfigCommand::List{all}};
  }
  if (n == "path") return ConfigCommand{ConfigCommand::Path{}};
  return std::unexpected(unrecognized_subcommand(n));
}

Extracted<BenchmarkCommand> benchmark_command_from_matches(const Matches& benchmark) {
  NILVO_CLI_TAKE(sub, benchmark.subcommand());
  // Everything below assumes `hardware`, so a second subcommand has to be branched off before this
  // check.
  if (sub.name() != "hardware") return std::unexpected(unrecognized_subcommand(sub.name()));
  NILVO_CLI_TAKE(mb, sub.unsigned_number("mb"));
  auto path = sub.optional_text("path");
  NILVO_CLI_TAKE(loopback, sub.flag("loopback"));
  return BenchmarkCommand{BenchmarkCommand::Hardware{mb, std::move(path), loopback}};
}

Extracted<DiagnosticsCommand> diagnostics_command_from_matches(const Matches& diagnostics) {
  NILVO_CLI_TAKE(sub, diagnostics.subcommand());
  if (sub.name() == "status") return DiagnosticsCommand{DiagnosticsCommand::Status{}};
  if (sub.name() == "clear") {
    NILVO_CLI_TAKE(confirm, sub.flag("confirm"));
    // Without --confirm the record is still built, with false; run_diagnostics_command then
    // answers with the warning instead of deleting.
    return DiagnosticsCommand{DiagnosticsCommand::Clear{confirm}};
  }
  return std::unexpected(unrecognized_subcommand(sub.name()));
}

}  // namespace nilvo::cli
