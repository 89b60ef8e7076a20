/*
 * Declares the command-line syntax of the `s3`, `cloud` and `tag` families. Each of the three
 * functions receives the parser node of its family word, hangs the subcommands and their arguments
 * on it and hands the same node back; nothing is run here. The argument names are a contract with
 * the `*_from_matches` functions, which look up `access_key` where the tree says `--access-key`,
 * so renaming one means changing both. Settings the user has saved come in through `saved` and
 * supply defaults for a few chosen options.
 */
#include "cli/family_trees.hpp"

#include "cli/conn_options.hpp"
#include "cli/tree_helpers.hpp"

namespace nilvo::cli {

// Only `up` and `down` make use of `saved`; the other subcommands behave the same whatever has
// been stored. Subcommands without arguments, such as `providers` and `ls`, need no more than
// their add_command call.
CLI::App* s3_command(CLI::App* s3, const SavedDefaults& saved) {
  add_command(s3, "providers", "List the providers you can create an integration for");

  auto* add = add_command(s3, "add",
                          "Save a new integration. The secret access key is read from --secret, then "
                          "$NILVO_S3_SECRET, then an interactive prompt, and stored in the OS keychain");
  // `--name` and `--provider` are the two options that `s3 add` cannot do without. The texts that
  // follow carry a default instead, so they may be left out.
  add_text(add, "--name", "NAME", "")->required();
  add_text(add, "--provider", "PROVIDER",
           "Provider id (see `nilvo s3 providers`), e.g. amazon-s3, minio, other-s3")
      ->required();
  // The default matters to s3_add, which reads the bucket with text() and not with
  // optional_text(). Whether a bucket is needed depends on the provider, which the parser does not
  // look at, so the option cannot simply be marked as required.
  with_default(add_text(add, "--bucket", "BUCKET",
                        "Bucket / container / folder path. Not used by OAuth providers "
                        "(google-drive), which sign in through the browser instead"),
               "");
  with_default(add_text(add, "--endpoint", "ENDPOINT", ""), "");
  with_default(add_text(add, "--region", "REGION", ""), "");
  with_default(add_text(add, "--access-key", "ACCESS_KEY", ""), "");
  // Must stay optional for the parser: a required option would stop `s3 add` before the
  // environment variable or the prompt named in the help could be tried.
  with_default(add_text(add, "--secret", "SECRET", ""), "");
  add_flag(add, "--path-style", "Path-style addressing (MinIO and most self-hosted gateways)");
  add_flag(add, "--allow-http", "Allow a plain http:// endpoint (self-hosted MinIO without TLS)");
  add_flag(add, "--checksum", "Verify integrity with an S3 SHA-256 checksum on upload (S3 backend only)");
  with_default(add_text(add, "--prefix", "PREFIX", "Optional key prefix (\"folder\") the integration opens at"),
               "");

  add_command(s3, "ls", "List saved integrations");
  add_positional(add_command(s3, "rm", "Remove an integration (by name or id)"), "NAME", "");
  add_positional(add_command(s3, "test", "Check an integration's endpoint + credentials"), "NAME", "");
  add_positional(add_command(s3, "create-bucket", "Create the integration's bucket (if it doesn't exist yet)"),
                 "NAME", "");

  auto* autotune = add_command(
      s3, "autotune",
      "Probe the connection and recommend a good --parallel value (measures download throughput "
      "at 1/2/4/8 concurrent ranges on a temp object). Runs only when you invoke it; uses ~5× the "
      "probe size in traffic (1 up + 4 down)");
  add_positional(autotune, "NAME", "");
  // Going by the help text, the default probe of 32 MiB costs about 5 × 32 = 160 MiB of traffic,
  // 32 up and 4 × 32 = 128 down. Raising the default raises that total fivefold.
  add_unsigned(autotune, "--mb", "MB", "Probe object size in MiB", "32");

  auto* speedtest = add_command(
      s3, "speedtest",
      "Measure round-trip throughput to the bucket (uploads then downloads a temp object of --mb "
      "MiB, deletes it, prints up/down speeds)");
  add_positional(speedtest, "NAME", "");
  add_unsigned(speedtest, "--mb", "MB", "Megabytes to transfer each way", "16");
  // Starts from 8 like `up` and `down`, but is not tied to the saved parallelism, so a stored
  // setting does not alter what a plain `s3 speedtest` measures.
  add_unsigned(speedtest, "--parallel", "PARALLEL", "Parallel connections (multipart parts / ranged GETs)", "8");

  auto* del = add_command(s3, "delete", "Delete an object, or a whole prefix if KEY ends with \"/\"");
  add_positional(del, "NAME", "");
  add_positional(del, "KEY",
                 "One object by its whole key in the bucket, the integration's prefix included (as `down` "
                 "takes it); ending with \"/\", a folder below the prefix (as `list` shows it). The root "
                 "(\"/\") is refused, and so is a key that names no object");
  auto* mv = add_command(s3, "mv", "Move/rename an object (server-side copy + delete)");
  // Positionals are filled in the order they are declared. `s3 mv work a.txt b.txt` gives NAME
  // `work`, FROM `a.txt` and TO `b.txt`; exchanging the last two declarations would reverse the
  // move.
  add_positional(mv, "NAME", "");
  add_positional(mv, "FROM", "Whole key of the object in the bucket, the integration's prefix included");
  add_positional(mv, "TO", "Whole key it moves to, the integration's prefix included");
  auto* mkdir = add_command(s3, "mkdir", "Create a \"folder\" (a zero-byte marker so the prefix shows up)");
  add_positional(mkdir, "NAME", "");
  add_positional(mkdir, "PATH", "");
  auto* list = add_command(s3, "list", "List objects one level under a prefix");
  add_positional(list, "NAME", "");
  // Optional, yet it has a default, because s3_two_texts reads the prefix as a plain text just as
  // it reads the required key of `delete`.
  add_optional_positional(list, "PREFIX", "", "");

  auto* up = add_command(s3, "up", "Upload a local file into the bucket (optionally under a key prefix)");
  add_positional(up, "NAME", "");
  add_positional(up, "LOCAL",
                 "Local file to upload, or a folder: its files, with a note for each link and empty folder "
                 "left out");
  // An optional positional has to come after the required ones. Placed before LOCAL, it would take
  // the word meant for the local file.
  add_optional_positional(up, "DEST", "Destination folder (key prefix) within the integration. Default: root", "");
  // The built-in value and the saved one are both supplied here, and `down` below does the same
  // with the same setting. One stored parallelism thus serves both directions.
  with_saved_default(add_unsigned(up, "--parallel", "PARALLEL", "Parallel connections (concurrent multipart parts)", "8"),
                     saved.s3_parallelism);
  // The saved interfaces are also shared by `up` and `down`. The extraction side reads them as a
  // list of addresses under the key `interface`, without the plural.
  with_saved_list(add_ip_list(up, "--interface",
                              "Bond multiple source interfaces (repeatable IP) — \"multiconnect\" to S3: parts go "
                              "out different NICs, then CompleteMultipartUpload combines them"),
                  "s3_ifaces", saved.s3_interfaces);

  auto* down = add_command(s3, "down", "Download an object to a local path");
  add_positional(down, "NAME", "");
  add_positional(down, "KEY",
                 "Object key within the bucket, the integration's prefix included; ending with \"/\", a "
                 "folder below the prefix");
  // Here the saved directory may act as an ordinary default, since OUT is the only way to name the
  // destination. `cloud down` has two ways and needs a different treatment.
  with_saved_default(
      add_optional_positional(down, "OUT", "Local destination (file or directory). Default: current directory", ""),
      saved.s3_dest_dir);
  with_saved_default(add_unsigned(down, "--parallel", "PARALLEL", "Parallel connections (concurrent ranged GETs)", "8"),
                     saved.s3_parallelism);
  with_saved_list(add_ip_list(down, "--interface",
                              "Bond multiple source interfaces (repeatable IP) — \"multiconnect\" to S3: ranged GETs "
                              "go out different NICs and are reassembled locally"),
                  "s3_ifaces", saved.s3_interfaces);
  return s3;
}

// The only saved setting used in this family is the download directory of `cloud down`. Transfers
// here offer no choice of parallelism or interface; just `speedtest` has a `--parallel`.
CLI::App* cloud_command(CLI::App* cloud, const SavedDefaults& saved) {
  add_command(cloud, "status", "Plan, quota, and this month's traffic");
  add_optional_positional(add_command(cloud, "ls", "List a cloud folder (\"\" = the root)"), "PATH", "", "");

  auto* up = add_command(cloud, "up", "Upload a local file (or folder, recursively) into a cloud folder");
  add_positional(up, "LOCAL", "Local file or folder");
  add_optional_positional(up, "DEST", "Destination cloud folder (\"\" = the root)", "");
  // Without this flag the record carries `force` as false, so replacing an existing file always
  // takes an explicit request.
  add_flag(up, "--force", "Overwrite an existing file of the same name (default: refuse and report it)");

  auto* down = add_command(cloud, "down", "Download a cloud file (or folder, recursively) to a local directory");
  add_positional(down, "PATH", "Cloud path of the file or folder");
  // Added directly and without a default, so that cloud_down can tell whether it was typed. With a
  // default it would look like a given destination on every run, and `cloud down docs/a.pdf --to
  // out` would be refused as naming two.
  down->add_option("LOCAL_DIR", "Local destination directory, as --to (default: the download folder)")
      ->type_name("LOCAL_DIR");
  // Read when neither --to nor LOCAL_DIR is given (Matches::default_text): not a given value.
  with_saved_fallback(add_text(down, "--to", "TO", "Local destination directory (default: the download folder)"),
                      saved.cloud_dest_dir);
  add_flag(down, "--dir", "Treat `path` as a folder and download it recursively");

  auto* rm = add_command(cloud, "rm", "Delete a cloud file (or folder, recursively with --dir)");
  add_positional(rm, "PATH", "");
  add_flag(rm, "--dir", "");
  add_positional(add_command(cloud, "mkdir", "Create an (empty) cloud folder"), "PATH", "");
  auto* mv = add_command(cloud, "mv", "Rename/move one cloud file");
  add_positional(mv, "FROM", "");
  add_positional(mv, "TO", "");

  auto* share = add_command(
      cloud, "share", "Create a share link for a file or folder (email it or send it any way you like)");
  add_positional(share, "PATH", "");
  add_flag(share, "--dir", "The path is a folder");
  // This option and the two numbers after it have no default on purpose. The record then shows no
  // password, no expiry and no cap, where a number filled in here would put a limit on links whose
  // owner asked for none.
  add_text(share, "--password", "PASSWORD", "Require this password to download");
  add_unsigned(share, "--expires-hours", "EXPIRES_HOURS", "Expire after this many hours", std::nullopt);
  add_unsigned(share, "--max-downloads", "MAX_DOWNLOADS", "Stop working after this many downloads", std::nullopt);

  add_command(cloud, "shares", "List your share links");

  auto* edit = add_command(cloud, "edit-share",
                           "Edit a share link's expiry, download cap, or password (by its token). "
                           "Flags you omit stay as they are");
  add_positional(edit, "TOKEN", "");
  // Three cases have to stay apart: 3600 sets an expiry one hour from now, 0 clears it, and
  // leaving the option out keeps the old one. The std::nullopt preserves the third case; a default
  // of 0 would clear the expiry on each unrelated edit.
  add_unsigned(edit, "--expires-secs", "EXPIRES_SECS",
               "New expiry, seconds from now. 0 = clear (the link never expires)", std::nullopt);
  add_unsigned(edit, "--max-downloads", "MAX_DOWNLOADS",
               "New download cap. 0 = clear (unlimited). A cap at or below the downloads already "
               "served exhausts the link immediately",
               std::nullopt);
  // The option is kept in a variable only so that `--clear-password` can be declared as its
  // opposite below.
  auto* password = add_text(edit, "--password", "PASSWORD",
                            "Set/change the password. An empty value removes it (same as --clear-password)");
  // Giving both is rejected while parsing, so a single command cannot set and remove the password
  // at once. cloud_edit_share relies on this: it copies both values without comparing them.
  add_flag(edit, "--clear-password", "Remove the password")->excludes(password);

  add_positional(add_command(cloud, "unshare", "Revoke a share link by its token"), "TOKEN", "");

  auto* speedtest = add_command(
      cloud, "speedtest",
      "Diagnose throughput: one stream vs several in parallel, each way. Tells you whether uploads "
      "are limited by your ISP uplink (parallel ≈ single) or by a single TCP stream (parallel ≫ "
      "single, so parallel multipart would help). Uses temp objects under `.nilvo-speedtest/`, "
      "deleted afterwards");
  add_unsigned(speedtest, "--mb", "MB", "Size of each test object, in MiB", "16");
  add_unsigned(speedtest, "--parallel", "PARALLEL",
               "How many streams to run in parallel for the parallel legs", "4");
  // Changes what the command does instead of tuning it. `--mb` and `--parallel` keep their
  // defaults beside it, so the record still holds 16 and 4 when only `--forget` is given.
  add_flag(speedtest, "--forget",
           "Forget the stored measurement for this server instead of measuring: uploads go back to "
           "the --quic-driven lane and the default fan-out until the next speedtest");
  return cloud;
}

// Contains a second level of commands: `contacts`, `offers` and `pins` get subcommands of their
// own, while the other words are leaves. `saved` supplies the output directory of `offers accept`
// and is handed to the shared connection options.
CLI::App* tag_command(CLI::App* tag, const SavedDefaults& saved) {
  add_command(tag, "me",
              "Your @tag, whether people can find it, and whether your identity key is registered "
              "with the directory");
  // A name without leading dashes makes this a positional even though it goes through add_text. It
  // is not marked as required and has no default, which fits the optional `base` in the Suggest
  // record.
  add_text(add_command(tag, "suggest", "Free @tag candidates (only names nobody has taken come back)"),
           "BASE", "BASE", "Seed the suggestions with this base name (default: your email's local part)");
  add_positional(add_command(tag, "check", "Is a @tag still free?"), "NAME", "");
  add_positional(add_command(tag, "claim",
                             "Claim a @tag and register this account's identity key with the "
                             "directory. The key itself (an Ed25519 seed in your OS keychain) never "
                             "leaves this machine — only its public half is published"),
                 "NAME", "");
  add_command(tag, "enable", "Make your @tag discoverable again (others may resolve it and offer files)");
  add_command(tag, "disable",
              "Hide your @tag: it resolves to \"not found\" for everybody and inbound offers are "
              "refused. The tag stays yours");

  // Valid with or without a further word. Alone it leads to a record without an inner command, and
  // `tag contacts add bob` to one that holds Add. A new subcommand here also needs its name in the
  // list given to nested() and in the word table of command_words.
  auto* contacts = add_command(tag, "contacts", "Your trusted contacts, and the requests waiting in both directions");
  add_positional(add_command(contacts, "add", "Ask a @tag to become a contact"), "TAG", "");
  add_positional(add_command(contacts, "accept", "Accept a contact request somebody sent you"), "TAG", "");
  add_positional(add_command(contacts, "decline", "Decline a contact request"), "TAG", "");
  add_positional(add_command(contacts, "rm",
                             "Remove a contact (either direction). Their pinned key is kept — drop "
                             "it with `nilvo tag pins forget`"),
                 "TAG", "");
  // The added help word is not among the names that nested() looks for, so it yields an absent
  // inner record and not an unrecognized-subcommand error.
  add_help_command(contacts);

  auto* offers = add_command(tag, "offers", "Pending file offers, both directions");
  auto* accept = add_command(offers, "accept", "Accept an incoming offer and receive it now");
  add_positional(accept, "ID", "Offer id (from `nilvo tag offers`)");
  // No built-in default besides the saved directory, because the extraction treats `out` as
  // optional.
  with_saved_default(add_text(accept, "--out", "OUT", "Directory to save into (default: your Downloads folder)"),
                     saved.out_dir);
  // Every command whose extraction calls tag_conn_args_from_matches needs this call in the tree:
  // `offers accept`, `send` and `listen`. Without it the extraction would look for options the
  // parser has never been told about.
  tag_conn_args_command(accept, saved);
  add_positional(add_command(offers, "decline", "Decline an incoming offer"), "ID", "");
  add_positional(add_command(offers, "cancel", "Cancel one of your own outgoing offers"), "ID", "");
  add_help_command(offers);

  auto* send = add_command(tag, "send",
                           "Send files to a person by @name — no code to exchange. They get an "
                           "accept/decline prompt; nothing moves until they accept, and then the "
                           "transfer is the ordinary end-to-end encrypted one");
  add_positional(send, "TO", "Recipient's @tag");
  // Collects all remaining words, so it has to be the last positional. `tag send bob a.txt b.txt`
  // gives TO `bob` and the files {a.txt, b.txt}. tag_send refuses an empty list.
  add_rest_positional(send, "FILE", "Path(s) of the file(s) or folder(s) to offer");
  add_skip_unsendable_flag(send);
  tag_conn_args_command(send, saved);

  auto* msg = add_command(tag, "msg", "Send one chat message to a trusted contact");
  add_positional(msg, "TO", "Recipient's @tag");
  // Also a rest argument, which lets a message be typed without quotes. The recipient must be
  // declared first, or its name would become part of the message.
  add_rest_positional(msg, "TEXT", "The message (remaining words are joined with spaces)");

  auto* log = add_command(tag, "log", "Print the conversation with a contact, oldest message first");
  add_positional(log, "PEER", "The contact's @tag");
  // Declared as signed to match signed_number("limit") on the extraction side; the kind used here
  // and the lookup used there have to agree. When it is left out, the 50 most recent messages are
  // requested.
  add_signed(log, "--limit", "LIMIT", "How many of the most recent messages to fetch (1-200)", "50");

  auto* pins = add_command(tag, "pins",
                           "The TOFU pin store: which identity key you have recorded for each @tag "
                           "(SSH `known_hosts`, but for people). Public keys only");
  // Forgetting a pin is kept apart from `contacts rm`, which by its own help text leaves the
  // pinned key in place. Dropping both the contact and the key therefore takes two commands.
  add_positional(add_command(pins, "forget",
                             "Forget the identity key pinned for a @tag: the next transfer with them "
                             "stops for the code check again and pins whatever they present. Only "
                             "run this when you know why their key changed"),
                 "TAG", "");
  add_help_command(pins);

  auto* listen = add_command(
      tag, "listen",
      "Headless receiver: subscribe to the offer inbox and stay up. Prints one line per event; with "
      "--auto-accept-contacts it also accepts offers from trusted contacts and saves them into "
      "--out. The security gate is unchanged: a first transfer with someone still stops for the "
      "code check, so an unattended listener only completes transfers with @names whose identity "
      "key you have already verified");
  // Required, and unlike `offers accept` without the saved directory. A receiver that stays up and
  // stores files unattended is thus told on its own command line where they go.
  add_text(listen, "--out", "OUT", "Directory to save received files into")->required();
  // Off unless given. The extraction reads it under the full key `auto_accept_contacts`, although
  // the local variable there is shorter.
  add_flag(listen, "--auto-accept-contacts",
           "Accept offers from TRUSTED contacts automatically (strangers are only listed — accept "
           "them by hand with `nilvo tag offers accept <id>`)");
  tag_conn_args_command(listen, saved);
  return tag;
}

}  // namespace nilvo::cli
