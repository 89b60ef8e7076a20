/*
 * Builds the parser tree of the command line with CLI11: the add_ functions hang commands, options
 * and help texts under the parent they are given. Defaults come from two sources, the
 * SavedDefaults passed down and the saved hub that default_signal_url and default_service_url
 * read. cli_args_command keeps a fixed order: commands first, then the need for a subcommand, then
 * the global options on each level, then the version flag. Nothing is parsed or run here. The
 * caller owns the tree through a unique_ptr, and the raw App and Option pointers used while
 * building live as long as that tree.
 */
#include "cli/command_tree.hpp"

#include "cli/conn_options.hpp"
#include "cli/family_trees.hpp"
#include "cli/saved_hub.hpp"
#include "cli/tree_helpers.hpp"
#include "cli/value_sets.hpp"
#include "core/version.hpp"
#include "settings/app_settings.hpp"

#include <boost/asio/ip/address.hpp>

#include <vector>

namespace nilvo::cli {

// A saved hub is returned as it was stored, with no change of form. It is looked up on each call,
// so one build of the tree asks for it at least three times: for the --signal of cloud, for that
// of tag, and through default_service_url for speedtest.
std::string default_signal_url() { return saved_signal_url().value_or(std::string(settings::kDefaultSignalUrl)); }

std::string default_service_url() {
  // A saved hub is taken in its own form (--server takes the ws:// form too).
  if (auto saved = saved_signal_url()) return *saved;
  std::string url(settings::kDefaultSignalUrl);
  auto scheme_end = url.find("://");
  std::string rest = scheme_end == std::string::npos ? url : url.substr(scheme_end + 3);
  auto slash = rest.find('/');
  return "https://" + rest.substr(0, slash);
}

namespace {

const char* const kSendAbout =
    "Offer one or more files to a peer that runs `nilvo recv` with the same code";
const char* const kBatchAbout =
    "Send several jobs SERIALLY from a JSON queue file (unattended bulk sends). Each job is "
    "`{\"code\": \"...\", \"files\": [\"file\" | \"folder/\", ...]}`; the connection flags below "
    "are shared by every job. The queue stops on the first failure. Example queue.json: "
    "[{\"code\":\"<26+chars>\",\"files\":[\"a.bin\",\"photos/\"]}, "
    "{\"code\":\"<26+chars>\",\"files\":[\"b.bin\"]}]";
const char* const kCodeAbout =
    "Print a fresh high-entropy room code (share it with the other peer)";
const char* const kInterfacesAbout =
    "List local network interfaces (pick `--interface` source IPs to bond with `--multiconnect`)";
const char* const kEgressAbout =
    "Diagnose multiconnect egress: connect out each interface to a public IP-echo and print the "
    "public IP seen. Different IPs across interfaces prove the links egress different networks "
    "(so bonding will aggregate). Same IP = same uplink (no gain) or egress steering didn't take";
const char* const kSpeedCheckAbout =
    "Measure per-interface download throughput (run concurrently) by pulling a capped amount "
    "from a public host over each bound interface. Demonstrates whether the links give "
    "independent, additive bandwidth. Uses real data on metered links — keep --mb small";
const char* const kSpeedtestAbout =
    "Measure real nilvo-transport throughput to a nilvo SERVER (what the GUI's Speedtest tab "
    "runs): parallel streams for a fixed time each way, over QUIC or HTTPS (parallel TCP), "
    "optionally bonded across interfaces. Anonymous — no sign-in needed. Moves real data on "
    "metered links: ~seconds × line rate";
const char* const kBenchmarkAbout =
    "Local hardware benchmark — the NON-network transfer ceilings of this machine (disk, "
    "hashing). Compare with `nilvo speedtest`: a transfer moves at the pace of the slowest "
    "stage, network or not";
const char* const kHardwareAbout =
    "Measure this machine's non-network transfer ceilings: sequential disk write + read "
    "(UNBUFFERED — the page cache is bypassed, so the numbers are the disk's, not RAM's) and "
    "the BLAKE3 manifest/verify pass. Writes one temp file of --mb MiB and deletes it — real SSD "
    "wear, don't run in a loop";
const char* const kRecvAbout = "Receive files from a peer that runs `nilvo send` with the same code";
const char* const kS3About =
    "Cloud object-storage integrations (Amazon S3, MinIO, other S3-compatible). Save named "
    "connections, then upload/download files to/from a local disk";
const char* const kCloudAbout =
    "nilvo Cloud — your account's hosted storage (plan quotas, share links). Sign in first "
    "(`nilvo login`); no other setup needed";
const char* const kTagAbout =
    "nilvotag — your `@name`, trusted contacts, chat, and sending files to a person instead of "
    "to a code. Sign in first (`nilvo login`)";
const char* const kLoginAbout =
    "Sign in to nilvo (opens your system browser). Needed to use the public signaling server. "
    "Tokens are stored in your OS keychain";
const char* const kLogoutAbout = "Sign out — clear the saved tokens from your OS keychain";
const char* const kWhoamiAbout = "Show who you're signed in as";
const char* const kProfileResetAbout =
    "Start this account's local profile over when it can no longer be decrypted (the key "
    "service lost your key, or this machine's device_salt is gone). Destroys the local "
    "settings, Storages list and tag pins — it does NOT touch anything stored on the server";
const char* const kDiagnosticsAbout =
    "Local transfer diagnostics — the encrypted, on-device record of how each connection and "
    "transfer went (`nilvo config set diagnostics_enabled false` turns it off). Nothing it "
    "holds is ever sent anywhere";
// Used twice: as the short description of config and as the start of config_long_about, which adds
// the full stop itself. That is why the text ends without one.
const char* const kConfigAbout =
    "Read and change the settings profile shared by the GUI, the web UI and this CLI (download "
    "folder, transport, security posture, units, …)";

// Shared by egress-check and speed-check, so both explain an absent --interface in the same words.
const char* const kInterfaceCheckHelp =
    "Interface source IP to test (repeatable). Empty = all reachable IPv4s";

// The order of the calls is the order of the options in the help: the command's own first, then
// the shared ones from path_args_command. The globals follow later, from add_globals_everywhere.
void add_send(CLI::App* top, const SavedDefaults& saved) {
  auto* c = add_command(top, "send", kSendAbout);
  // A name without dashes makes a positional in CLI11. required() refuses an empty list,
  // expected(-1) lifts the limit on the count, and TakeAll keeps each path, so `nilvo send a.bin
  // photos` yields the two values a.bin and photos.
  auto* file = c->add_option("FILE",
                             "Path(s) of the file(s) OR folder(s) to offer. A folder is sent "
                             "recursively; the receiver rebuilds the tree under its output directory");
  file->required()->expected(-1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  file->type_name("FILE");
  with_saved_default(add_text(c, "--mirror-s3", "PROFILE",
                              "Mirror each offered file to this saved S3 integration first, then advertise "
                              "presigned URLs as web-seeds: receivers pull the DATA from S3's egress instead "
                              "of your uplink (great for one-to-many). Integrity is unchanged — every chunk is "
                              "verified against nilvo's own per-chunk hashes. Example: --mirror-s3 \"My Bucket\""),
                     saved.mirror_s3);
  add_repeatable(c, "--web-seed", "NAME=URL",
                 "Advertise an explicit web-seed URL for a file, as NAME=URL (repeatable): "
                 "receivers may pull that file's data from the mirror. Example: --web-seed "
                 "clip.mov=https://cdn.example.com/media/clip.mov");
  add_skip_unsendable_flag(c);
  path_args_command(c, saved);
}

void add_batch(CLI::App* top, const SavedDefaults& saved) {
  auto* c = add_command(top, "batch", kBatchAbout);
  auto* q = c->add_option("QUEUE", "Path to the JSON queue file");
  q->required()->type_name("QUEUE");
  // Code and files come from the queue file, job by job, so batch attaches the connection options
  // through conn_args_command, where send and recv use path_args_command.
  add_skip_unsendable_flag(c);
  conn_args_command(c, saved);
}

void add_code(CLI::App* top, const SavedDefaults& saved) {
  auto* c = add_command(top, "code", kCodeAbout);
  with_saved_default(add_flag(c, "--words", "Generate a human-readable 12-word code instead of random base32"), saved.words);
}

void add_net_checks(CLI::App* top) {
  add_command(top, "interfaces", kInterfacesAbout);
  auto* e = add_command(top, "egress-check", kEgressAbout);
  add_ip_list(e, "--interface", kInterfaceCheckHelp);
  with_default(add_text(e, "--host", "HOST", "IP-echo host (plain HTTP on port 80)"),
               std::string(kDefaultEgressHost));
  auto* s = add_command(top, "speed-check", kSpeedCheckAbout);
  add_ip_list(s, "--interface", kInterfaceCheckHelp);
  with_default(add_text(s, "--host", "HOST", "Download host (plain HTTP, port 80)"),
               std::string(kDefaultSpeedHost));
  with_default(add_text(s, "--path", "PATH", "Path to GET on that host"), std::string(kDefaultSpeedPath));
  // The cap counts per interface, so the traffic adds up: with the default of 6 and three
  // interfaces, up to 18 MB are pulled in one run.
  add_unsigned(s, "--mb", "MB", "Megabytes to pull PER interface (cap). Keep small on metered links",
               "6");
}

void add_speedtest_and_benchmark(CLI::App* top, const SavedDefaults& saved) {
  auto* s = add_command(top, "speedtest", kSpeedtestAbout);
  auto* server = with_default(add_text(s, "--server", "SERVER", "Hub address: its base URL, or the ws:// form that --signal takes"),
                              default_service_url());
  // The built-in default goes on first and the profile's value after it, so that a saved server
  // can take its place. The options below that have both kinds of default keep the same order.
  with_saved_default(server, saved.speedtest_server);
  with_saved_default(with_default(add_text(s, "--transport", "TRANSPORT", "Transport to test: quic | https"), "quic"),
                     saved.speedtest_transport);
  // The bounds 1-16 stand in the help text alone at this point, as no limits are passed to
  // add_unsigned. If the accepted range changes, this text has to change with it; the same holds
  // for --secs.
  with_saved_default(add_unsigned(s, "--streams", "STREAMS",
                                  "Parallel streams (1-16), HTTPS only: QUIC always runs ONE stream per link — "
                                  "extra streams on one QUIC connection share its congestion controller and add "
                                  "nothing",
                                  "8"),
                     saved.speedtest_streams);
  with_saved_default(add_unsigned(s, "--secs", "SECS", "Seconds per direction (1-20)", "10"), saved.speedtest_secs);
  with_saved_default(add_flag(s, "--multiconnect", "Bond one connection per interface (multiconnect-style)"),
                     saved.speedtest_multiconnect);
  // Unlike --multiconnect above, this list gets no saved default: the source IPs have to be typed
  // for each run.
  add_ip_list(s, "--interface", "Interface source IP to bond (repeatable; implies --multiconnect)");

  auto* b = add_command(top, "benchmark", kBenchmarkAbout);
  auto* h = add_command(b, "hardware", kHardwareAbout);
  add_unsigned(h, "--mb", "MB", "MiB per stage (clamped 64-65536). Larger = steadier numbers, more wear",
               "1024");
  // The default folder is named in the text only and not attached to the option, so an absent
  // --path can still be told from a given one.
  add_text(h, "--path", "PATH",
           "Directory whose disk to test. Default: your Downloads folder — the disk where "
           "received files actually land");
  add_flag(h, "--loopback",
           "ALSO run the loopback-QUIC diagnostic. This measures the OS loopback UDP stack, not a "
           "transfer ceiling — on Windows it reads far below what the same machine does through a "
           "real NIC");
  needs_subcommand(b);
}

void add_recv(CLI::App* top, const SavedDefaults& saved) {
  auto* c = add_command(top, "recv", kRecvAbout);
  with_saved_default(
      add_text(c, "--out", "OUT",
               "Directory to save into (default: your Downloads folder). A file whose name is taken there is "
               "saved under the next free numbered name (\"notes (1).txt\"); the closing list names the path "
               "each file was saved under, with the name it was offered as when the two differ, and --json "
               "gives it as \"savedAs\" (in each \"file\" event and, beside \"files\", in \"done\")"),
      saved.out_dir);
  add_flag(c, "--all", "Receive every offered file (the default when no selection is given)");
  auto* files = add_repeatable(c, "--files", "FILES",
                               "Receive only these 0-based catalog indices, e.g. --files 0,2,3");
  // CLI11 runs this on the typed text during parsing: an empty string means accepted, anything
  // else is the error shown. The parsed list is thrown away and the text left as it was; the check
  // serves to stop a bad index before the command starts. The empty last argument is the
  // validator's description, so it adds no words to the help.
  files->check(CLI::Validator(
      [](std::string& s) -> std::string {
        auto list = parse_index_list(s);
        return list ? std::string() : list.error();
      },
      ""));
  add_flag(c, "--pick", "Print the catalog and interactively prompt for a selection");
  // Takes a bare URL, where the --web-seed of send takes NAME=URL. The receiver's form works for a
  // single file, so there is no need to say which file the mirror belongs to.
  add_text(c, "--web-seed", "URL",
           "Also pull the file's data from an HTTP(S) mirror (an S3 object, an nginx URL) instead "
           "of the sender's uplink. Every chunk is still verified against the sender's "
           "authenticated per-chunk hashes, so an untrusted mirror cannot corrupt the file. "
           "Single-file transfers only. Example: --web-seed "
           "https://my-bucket.s3.amazonaws.com/videos/clip.mov");
  path_args_command(c, saved);
}

void add_families(CLI::App* top, const SavedDefaults& saved) {
  auto* s3c = s3_command(add_command(top, "s3", kS3About), saved);
  needs_subcommand(s3c);

  // --quic and --http-mode are accepted on `cloud` and after any of its subcommands; --signal
  // only between `cloud` and the subcommand.
  const std::string quic_help =
      "Prefer the QUIC upload path (better on lossy/high-RTT links); falls back to HTTPS if the "
      "server has no QUIC endpoint or UDP is blocked";
  // Held in a variable because it serves twice, on each subcommand of cloud and on cloud itself;
  // both places must describe the same choice.
  const std::string http_mode_help =
      "How the HTTPS lane is built: http1 (the default — one TCP connection per part; measured "
      "~4.6× faster than HTTP/2 on a single upload stream), auto (libcurl defaults, i.e. HTTP/2 "
      "here) or h2-adaptive (HTTP/2 with an adaptive flow-control window). Omitted = the saved "
      "`cloud_http_mode` setting, else NILVO_CLOUD_HTTP, else http1. Compare them with `nilvo "
      "cloud speedtest`";
  const std::string cloud_signal_help = "Signaling server URL (the storage API lives on the same host)";
  auto* cloud = cloud_command(add_command(top, "cloud", kCloudAbout), saved);
  // This must come after cloud_command, which attaches the children. The empty filter matters:
  // get_subcommands({}) lists the defined subcommands, while the call without an argument lists
  // those matched by a parse, of which there are none yet. The options added to a child are
  // separate from those of cloud, each with its own value, so a reader of the result has to look
  // at both levels.
  for (auto* child : cloud->get_subcommands({})) {
    add_flag(child, "--quic", quic_help);
    add_text(child, "--http-mode", "MODE", http_mode_help);
  }
  needs_subcommand(cloud);
  with_default(add_text(cloud, "--signal", "SIGNAL", cloud_signal_help), default_signal_url());
  // Only the flag on cloud itself carries the saved default. The copies on the subcommands have
  // none, so those are set only when typed.
  with_saved_default(add_flag(cloud, "--quic", quic_help), saved.cloud_quic);
  add_text(cloud, "--http-mode", "MODE", http_mode_help);

  // The `--signal` of `tag` stands between `tag` and its subcommand only, as that of `cloud`:
  // none of the subcommands takes it (their transfer options have no --signal of their own).
  const std::string tag_signal_help =
      "Signaling server URL (the nilvotag directory lives on the same host)";
  auto* tag = tag_command(add_command(top, "tag", kTagAbout), saved);
  needs_subcommand(tag);
  // default_str sets the text that the help shows and not a value: when --signal is not typed, the
  // option still counts as absent.
  add_text(tag, "--signal", "SIGNAL", tag_signal_help)->default_str(default_signal_url());
}

void add_account_and_config(CLI::App* top) {
  auto* login = add_command(top, "login", kLoginAbout);
  add_flag(login, "--google", "Jump straight to Google sign-in");
  // The pointer is kept for the excludes() below, so this flag has to be declared before
  // --setup-2fa.
  auto* device = add_flag(login, "--device",
                          "Headless: print a URL + code to authorize on another device (no browser)");
  // excludes() works in both directions in CLI11: a command line with both flags is refused during
  // parsing, whichever comes first.
  add_flag(login, "--setup-2fa",
           "Set up two-factor authentication (authenticator app / TOTP) for your account: signs "
           "you in if needed, then opens the setup page in the browser. Needs a browser, so it "
           "can't be combined with --device")
      ->excludes(device);
  add_command(top, "logout", kLogoutAbout);
  add_command(top, "whoami", kWhoamiAbout);
  auto* reset = add_command(top, "profile-reset", kProfileResetAbout);
  add_flag(reset, "--confirm",
           "Actually do it. Deliberately NOT the global `--yes` (that one means \"the SAS is "
           "verified\" for transfers; habitually passing it must never destroy a profile)");

  auto* diag = add_command(top, "diagnostics", kDiagnosticsAbout);
  add_command(diag, "status", "Show whether recording is on and what is stored on this device");
  auto* clear = add_command(diag, "clear", "Delete every stored diagnostics record on this device");
  add_flag(clear, "--confirm",
           "Actually do it. Deliberately NOT the global `--yes` (that one means \"the SAS is "
           "verified\" for transfers; habitually passing it must never destroy local data)");
  needs_subcommand(diag);

  auto* config = add_command(top, "config", kConfigAbout);
  // One helper for get, set and unset, so the positional has the same name in all three.
  auto key = [](CLI::App* c) { add_positional(c, "KEY", ""); };
  key(add_command(config, "get", "Print one setting's value. Exits non-zero when it has never been set"));
  auto* set = add_command(config, "set",
                          "Set one setting. Booleans take true/false, lists take comma-separated values");
  key(set);
  // Positionals are filled in the order of their declaration, so VALUE must come after KEY:
  // `config set theme dark` gives KEY theme and VALUE dark.
  add_positional(set, "VALUE", "");
  key(add_command(config, "unset", "Remove one setting, so the app falls back to its built-in default"));
  auto* list = add_command(config, "list", "Print the settings that have a value, as `key=value`");
  add_flag(list, "--all", "Also list the keys that are not set (the full set of valid keys)");
  add_command(config, "path", "Print the path of the settings file");
  needs_subcommand(config);
}

// The global options go last on every level, after each command's own options. --json too:
// a command without JSON lines of its own prints its usual output, and a failure adds its
// error event.
void add_globals_everywhere(CLI::App* app) {
  // Walks the tree from the given command down. It reaches only what is attached when it runs, so
  // a command added afterwards would lack the global options.
  add_global_options(app);
  for (auto* sub : app->get_subcommands({})) {
    // The help command is passed over, together with anything below it.
    if (sub->get_name() != kHelpCommand) add_globals_everywhere(sub);
  }
}

}  // namespace

std::string config_long_about() {
  return std::string(kConfigAbout) +
         ".\n\nEvery change reads and rewrites the file under its lock (gui_settings.json.lock "
         "beside it), and the desktop app and nilvod save only the keys they changed the same way, "
         "so a change made here while they run is kept. Run `nilvo config list --all` for the keys.";
}

// The order of these calls is the order of the commands in the help. The function only attaches
// commands: a caller that wants the global options, the version flag or the need for a subcommand
// has to add them, as cli_args_command does.
CLI::App* cli_command(CLI::App* top, const SavedDefaults& saved) {
  add_send(top, saved);
  add_batch(top, saved);
  add_code(top, saved);
  add_net_checks(top);
  add_speedtest_and_benchmark(top, saved);
  add_recv(top, saved);
  add_families(top, saved);
  add_account_and_config(top);
  return top;
}

std::unique_ptr<CLI::App> cli_args_command() { return cli_args_command(saved_defaults()); }

// `saved` does not decide every default. The hub addresses shown for speedtest, cloud and tag
// still come from default_service_url and default_signal_url, which read the saved hub themselves.
std::unique_ptr<CLI::App> cli_args_command(const SavedDefaults& saved) {
  auto app = std::make_unique<CLI::App>(std::string(kProgramAbout), std::string(kProgramName));
  cli_command(app.get(), saved);
  needs_subcommand(app.get());
  add_globals_everywhere(app.get());
  // Set on the top command alone and after the walk, so the subcommands do not get a version flag
  // of their own here.
  app->set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(core::kProgramVersion));
  return app;
}

}  // namespace nilvo::cli
