/*
 * Declares the command-line options that the transfer commands share, one CLI11 call per option,
 * and reads no parsed value itself. Each builder appends to the command it is given and hands the
 * same pointer back, so builders can be chained: the path set adds its code option and then runs
 * the whole connection set. The tag set repeats most of the connection options with shorter help.
 * Built-in defaults are attached first and the values from SavedDefaults are laid over them. The
 * order of the calls is the order of the help, so moving a call moves its help entry.
 */
#include "cli/conn_options.hpp"

#include "cli/command_tree.hpp"
#include "cli/tree_helpers.hpp"
#include "cli/value_sets.hpp"

namespace nilvo::cli {

namespace {

// `--bandwidth`: a decimal number of megabits per second, "0" when not given.
CLI::Option* add_rate(CLI::App* c, const std::string& help) {
  // The option keeps its value as text here, so the number format is checked by the validator
  // below and not by a numeric type.
  auto* bw = add_text(c, "--bandwidth", "MBPS", help);
  bw->check(CLI::Validator(
      [](std::string& s) -> std::string {
        // CLI11 reads an empty return as acceptance and anything else as the error to show. A
        // value abc that parse_decimal refuses gives "invalid number: 'abc'", and parsing stops
        // before the command runs.
        return parse_decimal(s) ? std::string() : "invalid number: '" + s + "'";
      },
      ""));
  // The text "0" agrees with the initial 0 of the bandwidth fields in ConnArgs and TagConnArgs.
  // Both callers then lay saved.bandwidth over it.
  return with_default(bw, "0");
}

// `--compress-level`, the same on every transfer command.
void add_compress_level(CLI::App* c, const SavedDefaults& saved) {
  // The level matters only together with a codec. With `--compress zstd --compress-level max`,
  // sender_options takes both words; with compress off it ignores the level typed here and takes
  // codec and level from compress_override_from_env.
  with_saved_default(add_choice(c, "--compress-level", "COMPRESS_LEVEL",
                                "Compression level when `--compress` is set: `fast`, `default`, or `max`",
                                kCompressLevelNames, "default"),
                     saved.compress_level);
}

}  // namespace

// Apply either this set or the tag set to one command, not both: they share names such as
// `--relay`, and CLI11 throws when a name is added twice.
CLI::App* conn_args_command(CLI::App* c, const SavedDefaults& saved) {
  // The default URL is looked up while the command tree is being built, before any argument is
  // parsed.
  with_default(add_text(c, "--signal", "SIGNAL", "Signaling server WebSocket URL"), default_signal_url());
  // This switch and the three route switches after it take no saved default, so a run of these
  // commands uses them only when they are typed. The tag set differs: there the three route
  // switches do start from the settings.
  add_flag(c, "--lan",
           "OFFLINE LAN mode: find the peer on the local network (no signaling server, no "
           "internet) via a multicast beacon, then connect directly — mutual cert pinning + the "
           "same 8-digit SAS as always. BOTH peers must pass `--lan` and the SAME `--code`; the "
           "code never leaves the LAN (only a keyed tag does). Needs a multicast-capable LAN "
           "(blocked on some corporate networks)");
  add_flag(c, "--relay", "Force the last-resort relay path (QUIC tunneled via the signaling server)");
  add_flag(c, "--no-relay-fallback", "Disable the automatic ICE->relay fallback when hole-punching fails");
  // The switch sets force_turn and nothing else; build_conn_config fills turn_servers from the
  // environment whether or not it is given.
  add_flag(c, "--force-turn",
           "Force the TURN relay: ICE gathers ONLY relay candidates, so the transfer goes through "
           "the TURN server even if a direct path exists (needs a TURN server — auto from the "
           "signaling server, or NILVO_TURN_URL; with none the transfer is refused rather than "
           "going direct)");
  // The inner call builds the option with "auto", then the outer one applies the settings' choice.
  // With quic saved, leaving the option out means quic, and typing `--transport auto` is the way
  // back for one run.
  with_saved_default(add_choice(c, "--transport", "TRANSPORT",
                                "Transport: auto (default — UDP then HTTPS), quic (force UDP), or https "
                                "(force TCP). A forced choice must match on BOTH peers (an `auto` peer goes "
                                "straight to it); choices that leave no route open to both are refused at once "
                                "on both sides",
                                kTransportNames, "auto"),
                     saved.transport);
  // Unlike the switches above, this one starts from the settings, and the tag set uses the same
  // saved field. One stored choice therefore affects both kinds of transfer.
  auto* multiconnect = add_flag(c, "--multiconnect",
           "Bond multiple local interfaces — link aggregation, much like a multi-WAN router that "
           "adds up several uplinks (LAN + Wi-Fi + tethered mobile). Needs an explicit "
           "`--transport` (`https` bonds parallel TCP; `quic` adds per-interface subflows on a "
           "direct pairing) and a receiver reachable from each interface (LAN / port-forward / "
           "public IP)");
  with_saved_default(multiconnect, saved.multiconnect);
  // Repeated uses collect into one list, which build_conn_config hands on as the interfaces of the
  // connection. The key "selected_ifaces" is spelled out here and again in the tag set, so a
  // rename has to reach both.
  with_saved_list(add_ip_list(c, "--interface",
                              "Local interface source IP to bond (repeatable). With `--multiconnect` and no "
                              "`--interface`, all reachable local IPv4s are auto-selected. Run `nilvo "
                              "interfaces` to list the available addresses"),
                  "selected_ifaces", saved.interfaces);
  with_saved_default(add_rate(c, "Cap the SEND rate to this many megabits/sec across ALL links (0 = unlimited). "
                                 "E.g. `--bandwidth 50` paces uploads to ~6.25 MB/s. Sender-side only"),
                     saved.bandwidth);
  // "off" does not settle the matter alone: for Off, typed or by default, sender_options falls
  // back to the environment's compression choice. Naming a codec here overrides the environment.
  with_saved_default(add_choice(c, "--compress", "COMPRESS",
                                "Opt-in per-chunk WIRE compression (sender-side; negotiated — the receiver "
                                "always decodes). `off` (default), `zstd`, or `lz4`. Adaptive: an "
                                "incompressible chunk still goes raw, so it never expands data",
                                kCompressNames, "off"),
                     saved.compress);
  add_compress_level(c, saved);
  // The chosen value goes further than this connection's config: build_conn_config also sets it as
  // the preference of the whole process.
  with_saved_default(add_choice(c, "--cipher", "CIPHER",
                                "TLS 1.3 cipher to offer (transfers are ALWAYS TLS-encrypted; this only selects "
                                "the AEAD): `auto` (default — negotiate best, always interoperable), "
                                "`aes128`, `aes256`, or `chacha20`. Forcing the SAME cipher on both peers is "
                                "fine; forcing two DIFFERENT ones can fail to connect",
                                kCipherNames, "auto"),
                     saved.cipher);
  // No default is registered, because absent and 0 mean different things. Absent leaves peer_wait
  // untouched in build_conn_config, while 0 becomes 31,536,000 seconds, stored as 31,536,000,000
  // milliseconds. A numeric default here would erase that difference.
  add_unsigned(c, "--wait", "SECS",
               "How long to hold the signaling room waiting for the other peer to join, in "
               "seconds (0 = wait indefinitely), reconnects included: it bounds the whole time "
               "the peer is missing, not each attempt. Unset waits 60 s for `send` and `batch` "
               "and 30 s for `recv`, which is far shorter than the person on the other end "
               "usually needs — an unattended run that starts before its peer should set this "
               "explicitly (the GUI waits 600 s)",
               std::nullopt);
  return c;
}

CLI::App* path_args_command(CLI::App* c, const SavedDefaults& saved) {
  // Added before the connection options so that it leads the help. It is not marked as required,
  // since PathArgs keeps the code optional and a command may run without one.
  add_text(c, "--code", "CODE",
           "Shared room code (>= 26 chars for public signaling). Optional for `send`: omit it and "
           "a fresh 12-word code is generated and printed for you to share. `recv` always needs "
           "the sender's code. On the command line the code is visible to every other local user "
           "(`ps`, /proc/<pid>/cmdline) and lands in your shell history — for unattended runs "
           "pass it in $NILVO_CODE instead, or omit the flag and type (or pipe) it at the prompt");
  return conn_args_command(c, saved);
}

CLI::App* tag_conn_args_command(CLI::App* c, const SavedDefaults& saved) {
  // The three route switches read their own tag_ fields, so a saved tag choice leaves send, batch
  // and recv alone. The remaining saved values, from transport to cipher, are the same fields the
  // other set uses.
  with_saved_default(add_flag(c, "--relay", "Force the last-resort relay path (QUIC tunneled via the signaling server)"),
                     saved.tag_relay);
  with_saved_default(add_flag(c, "--no-relay-fallback", "Disable the automatic ICE->relay fallback when hole-punching fails"),
                     saved.tag_no_fallback);
  with_saved_default(add_flag(c, "--force-turn",
                              "Force the TURN relay (ICE gathers only relay candidates; refused when no TURN "
                              "server is known)"),
                     saved.tag_force_turn);
  // The help is shorter than in the other set, but the table of names is the same one, so a word
  // added to it reaches both sets.
  with_saved_default(add_choice(c, "--transport", "TRANSPORT",
                                "Transport: auto (default), quic (force UDP), or https (force TCP)", kTransportNames,
                                "auto"),
                     saved.transport);
  with_saved_default(add_flag(c, "--multiconnect", "Bond multiple local interfaces (needs an explicit `--transport`)"),
                     saved.multiconnect);
  with_saved_list(add_ip_list(c, "--interface", "Local interface source IP to bond (repeatable). See `nilvo interfaces`"),
                  "selected_ifaces", saved.interfaces);
  with_saved_default(add_rate(c, "Cap the SEND rate in megabits/sec across all links (0 = unlimited)"), saved.bandwidth);
  with_saved_default(add_choice(c, "--compress", "COMPRESS",
                                "Opt-in per-chunk wire compression: `off` (default), `zstd`, or `lz4`", kCompressNames,
                                "off"),
                     saved.compress);
  add_compress_level(c, saved);
  with_saved_default(add_choice(c, "--cipher", "CIPHER",
                                "TLS 1.3 cipher to offer: `auto` (default), `aes128`, `aes256`, `chacha20`",
                                kCipherNames, "auto"),
                     saved.cipher);
  // Left without a default so that conn_args_from_tag can tell absent from 0: absent becomes
  // kTagTransferWaitSecs, 0 is passed on as the long wait. The 600 in the help is plain text, so
  // change it together with that constant.
  add_unsigned(c, "--wait", "SECS",
               "How long to hold the room waiting for the peer, in seconds (0 = forever). Default "
               "600 s: the other side has just answered a prompt and their client still has to dial in",
               std::nullopt);
  return c;
}

// These options take no SavedDefaults, so the help built here shows no value from the settings,
// even for choices the settings also hold.
void add_global_options(CLI::App* app) {
  add_flag(app, "--no-usage-stats",
           "Opt out of anonymous end-of-transfer usage stats (protocol used + bytes moved) sent to "
           "the signaling server. On by default; no file names or contents are sent");
  add_flag(app, "--no-connection-diagnostics",
           "Opt out of the finer connection diagnostics that ride with the usage stats: which "
           "connection paths were tried and how long each took (path names, milliseconds, error "
           "class). Never addresses, interface names, file names or codes. On by default; implied "
           "off by --no-usage-stats");
  // The three spellings name one flag, so it makes no difference which of them is typed.
  add_flag(app, "-y,--yes,--assume-sas-verified",
           "Auto-confirm the out-of-band security code (SAS) without prompting. Use ONLY for "
           "scripts/headless runs where you cannot compare codes interactively — it disables the "
           "man-in-the-middle check, so the transfer proceeds even against a relay that is "
           "tampering with it. Interactive runs should leave this off and answer the prompt. It "
           "does not apply where the check is required: this run's `--security-profile paranoid` "
           "or `--require-verify` (or the same choices in the GUI / web UI), or a peer that requires "
           "it (its security level is `paranoid`, or it always verifies) — the code is then asked "
           "for anyway, and an answer other than y refuses the transfer");
  // With no default word registered, leaving the option out stays distinct from typing `standard`.
  // That distinction lets the stored posture apply when nothing is typed; a default of "standard"
  // here would hide it.
  add_choice(app, "--security-profile", "SECURITY_PROFILE",
             "Security posture for this run: `simple` (the code is printed but never stops the "
             "transfer), `standard` (stops only when the other side asks for verification), or "
             "`paranoid` (always stops for the check, asks the other side to stop too, and stays "
             "off relays: no TURN, no relay through the hub, `--relay` and `--force-turn` refused). Omitted: the posture chosen in the GUI / web UI, or `standard` when "
             "nothing was ever chosen",
             kSecurityProfileNames, std::nullopt);
  add_flag(app, "--require-verify",
           "Always stop for the out-of-band code check, and ask the peer to stop too. Strictly "
           "ADDITIVE on top of `--security-profile`: it can only add the check, never remove one "
           "the profile or the peer demands. The same switch in the GUI / web UI (\"always "
           "verify\") is honoured by this run even without the flag — they share one settings file");
  add_flag(app, "--json",
           "Machine-readable output: stdout carries one JSON object per line (NDJSON) — "
           "`connected`, `progress`, `file`, `done`, `error` — instead of the human lines. The "
           "security code (SAS) and the live meter stay on stderr, so a pipeline never consumes "
           "the one value a person has to compare by eye");
}

}  // namespace nilvo::cli
