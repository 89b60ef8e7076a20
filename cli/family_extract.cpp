// The records of the `s3`, `cloud` and `tag` families (with `contacts`, `offers`, `pins`).
#include "cli/extract.hpp"

namespace nilvo::cli {

namespace {

// Wraps one subcommand record in its family record, so a result always has the shape
// `Family{variant}`. Family has to be named by the caller, since nothing in the arguments gives
// it, while Variant is deduced: `of<S3Command>(S3Command::Ls{})` yields an S3Command holding Ls.
template <class Family, class Variant>
Extracted<Family> of(Variant v) {
  return Family{std::move(v)};
}

// The one-name records: `name` of `rm`, `test`, `create-bucket`; `tag` of contacts and pins;
// `id` of offer declines and cancels; `path`, `token` of the cloud.
template <class Family, class Variant>
Extracted<Family> one_text(const Matches& m, std::string_view id) {
  // `id` is the key the value is looked up by, so it must agree with the argument the command tree
  // declares: `one_text<C, C::Unshare>(m, "token")` reads the TOKEN positional of `cloud unshare`.
  // A record with a second field needs its own branch or helper.
  NILVO_CLI_TAKE(value, m.text(id));
  return Family{Variant{std::move(value)}};
}

// Builds the record of `s3 add` from the parsed options alone. The keys are spelled with
// underscores where the options have hyphens, as in `access_key` for `--access-key`. The secret is
// passed on as parsed; the environment variable and the prompt that the command's help mentions
// are not consulted at this stage.
Extracted<S3Command> s3_add(const Matches& m) {
  S3Command::Add a;
  NILVO_CLI_TAKE(name, m.text("name"));
  NILVO_CLI_TAKE(provider, m.text("provider"));
  NILVO_CLI_TAKE(bucket, m.text("bucket"));
  NILVO_CLI_TAKE(endpoint, m.text("endpoint"));
  NILVO_CLI_TAKE(region, m.text("region"));
  NILVO_CLI_TAKE(access_key, m.text("access_key"));
  NILVO_CLI_TAKE(secret, m.text("secret"));
  NILVO_CLI_TAKE(path_style, m.flag("path_style"));
  NILVO_CLI_TAKE(allow_http, m.flag("allow_http"));
  NILVO_CLI_TAKE(checksum, m.flag("checksum"));
  NILVO_CLI_TAKE(prefix, m.text("prefix"));
  // The values are matched to the fields by position. Seven strings come first, then the three
  // switches, then `prefix`. Neighbours of the same type can be swapped without a compile error,
  // for example `region` with `access_key`, so keep this list in step with the record when a field
  // is added.
  return of<S3Command>(S3Command::Add{std::move(name), std::move(provider), std::move(bucket),
                                      std::move(endpoint), std::move(region), std::move(access_key),
                                      std::move(secret), path_style, allow_http, checksum,
                                      std::move(prefix)});
}

// `up` and `down` of `s3`: name, two texts, parallel, interface.
template <class Variant>
Extracted<S3Command> s3_transfer(const Matches& m, std::string_view second, std::string_view third) {
  // The second and third texts go by neutral names because their roles depend on the direction.
  // For `up` they are `local` and `dest`, for `down` they are `key` and `out`, so in both cases
  // the source comes before the destination.
  NILVO_CLI_TAKE(name, m.text("name"));
  NILVO_CLI_TAKE(a, m.text(second));
  NILVO_CLI_TAKE(b, m.text(third));
  NILVO_CLI_TAKE(parallel, m.unsigned_number("parallel"));
  // The cast is written out because brace initialisation refuses an implicit narrowing conversion,
  // which this would be wherever the parsed number is wider than std::size_t.
  return of<S3Command>(Variant{std::move(name), std::move(a), std::move(b),
                               static_cast<std::size_t>(parallel), m.addresses("interface")});
}

// Serves the bucket commands that need the integration's name and one more text: `key` for
// `delete`, `path` for `mkdir`, `prefix` for `list`. The caller names Variant explicitly, as it
// appears only in the body.
template <class Variant>
Extracted<S3Command> s3_two_texts(const Matches& m, std::string_view second) {
  NILVO_CLI_TAKE(name, m.text("name"));
  NILVO_CLI_TAKE(value, m.text(second));
  return of<S3Command>(Variant{std::move(name), std::move(value)});
}

// The password, expiry and download cap stay optional all the way into the record, so a limit that
// was not asked for remains distinct from a limit with a value. Only the path and the `--dir` flag
// are plain values.
Extracted<CloudCommand> cloud_share(const Matches& m) {
  NILVO_CLI_TAKE(path, m.text("path"));
  NILVO_CLI_TAKE(dir, m.flag("dir"));
  return of<CloudCommand>(CloudCommand::Share{std::move(path), dir, m.optional_text("password"),
                                              m.optional_unsigned("expires_hours"),
                                              m.optional_unsigned("max_downloads")});
}

// An absent option must reach the record as absent, because omitted flags leave the share as it
// is. `--max-downloads 0` therefore arrives as the number 0, which means clear, and no
// `--max-downloads` arrives as no value. Filling in a default here would turn an untouched setting
// into an edit.
Extracted<CloudCommand> cloud_edit_share(const Matches& m) {
  NILVO_CLI_TAKE(token, m.text("token"));
  auto expires_secs = m.optional_unsigned("expires_secs");
  auto max_downloads = m.optional_unsigned("max_downloads");
  auto password = m.optional_text("password");
  NILVO_CLI_TAKE(clear_password, m.flag("clear_password"));
  return of<CloudCommand>(CloudCommand::EditShare{std::move(token), expires_secs, max_downloads,
                                                  std::move(password), clear_password});
}

// A path field and a `--dir` flag (`down` also has `--to` between them, which a second
// positional may give instead: `cloud down docs/a.pdf ./`).
Extracted<CloudCommand> cloud_down(const Matches& m) {
  NILVO_CLI_TAKE(path, m.text("path"));
  // Reads only a `--to` that was actually typed. The saved directory has to wait until the
  // positional has been looked at, or it would count as a second destination.
  auto to = m.optional_text("to");
  if (auto local = m.optional_text("local_dir")) {
    // The two spellings are compared as text. `cloud down a.pdf ./ --to ./` passes because both
    // are the same string, while `.` and `./` count as different and are refused, although they
    // name one directory.
    if (to && *to != *local)
      return std::unexpected("the destination was given twice (" + *local + " and --to " + *to + "); give one");
    to = std::move(local);
  }
  if (!to) to = m.default_text("to");  // the saved `cloud_dest_dir`
  NILVO_CLI_TAKE(dir, m.flag("dir"));
  return of<CloudCommand>(CloudCommand::Down{std::move(path), std::move(to), dir});
}

// Collects the recipient, the list of paths, the connection options and the skip switch. The
// connection options are read by the helper shared with `listen` and `offers accept`, so a change
// to them reaches all three commands.
Extracted<TagCommand> tag_send(const Matches& m) {
  NILVO_CLI_TAKE(to, m.text("to"));
  auto file = m.texts("file");
  // A list lookup can come back empty, so the missing argument is reported here. The check stands
  // before the connection options, which means a forgotten file is the first thing the user hears
  // about.
  if (file.empty()) return std::unexpected(missing_argument("file"));
  NILVO_CLI_TAKE(conn, tag_conn_args_from_matches(m));
  NILVO_CLI_TAKE(skip_unsendable, m.flag("skip_unsendable"));
  return of<TagCommand>(TagCommand::Send{std::move(to), std::move(file), std::move(conn), skip_unsendable});
}

// The words of the message are kept as separate strings: `tag msg bob see you` gives the text
// {"see", "you"}. Joining them is left to whoever uses the record. A message without words is
// refused, as an empty file list is in tag_send.
Extracted<TagCommand> tag_msg(const Matches& m) {
  NILVO_CLI_TAKE(to, m.text("to"));
  auto text = m.texts("text");
  if (text.empty()) return std::unexpected(missing_argument("text"));
  return of<TagCommand>(TagCommand::Msg{std::move(to), std::move(text)});
}

Extracted<TagCommand> tag_listen(const Matches& m) {
  NILVO_CLI_TAKE(out, m.text("out"));
  NILVO_CLI_TAKE(auto_accept, m.flag("auto_accept_contacts"));
  NILVO_CLI_TAKE(conn, tag_conn_args_from_matches(m));
  return of<TagCommand>(TagCommand::Listen{std::move(out), auto_accept, std::move(conn)});
}

// `contacts`, `offers` and `pins` stand alone or take one of their subcommands; a further word
// that names none of them (the parser's own `help`) leaves the nested record absent.
template <class Nested, class Build>
Extracted<std::optional<Nested>> nested(const Matches& m, std::initializer_list<std::string_view> names,
                                        Build build) {
  // Peeks instead of taking the subcommand, because `build` receives the same `m` and calls
  // subcommand() on it itself. Passing it the nested matches would make it look one level too
  // deep.
  auto next = m.peek_subcommand();
  if (!next) return std::optional<Nested>{};
  for (auto n : names) {
    if (next->name() == n) {
      NILVO_CLI_TAKE(record, build(m));
      return std::optional<Nested>{std::move(record)};
    }
  }
  // A bare `tag contacts` and an unlisted word end in the same result, an absent record and no
  // error. The list in `names` therefore decides what is passed on: a subcommand left out of it is
  // silently treated as if the family word stood alone.
  return std::optional<Nested>{};
}

}  // namespace

// Takes the matches of the `s3` word and dispatches on the name of the subcommand below it. The
// names here, the tree built by s3_command and the word list used by command_words describe the
// same fourteen subcommands and have to change together.
Extracted<S3Command> s3_command_from_matches(const Matches& s3) {
  NILVO_CLI_TAKE(m, s3.subcommand());
  const std::string& n = m.name();
  using C = S3Command;
  if (n == "providers") return of<C>(C::Providers{});
  if (n == "add") return s3_add(m);
  if (n == "ls") return of<C>(C::Ls{});
  if (n == "rm") return one_text<C, C::Rm>(m, "name");
  if (n == "test") return one_text<C, C::Test>(m, "name");
  if (n == "create-bucket") return one_text<C, C::CreateBucket>(m, "name");
  if (n == "autotune") {
    NILVO_CLI_TAKE(name, m.text("name"));
    NILVO_CLI_TAKE(mb, m.unsigned_number("mb"));
    return of<C>(C::Autotune{std::move(name), mb});
  }
  if (n == "speedtest") {
    NILVO_CLI_TAKE(name, m.text("name"));
    NILVO_CLI_TAKE(mb, m.unsigned_number("mb"));
    NILVO_CLI_TAKE(parallel, m.unsigned_number("parallel"));
    return of<C>(C::Speedtest{std::move(name), mb, static_cast<std::size_t>(parallel)});
  }
  if (n == "delete") return s3_two_texts<C::Delete>(m, "key");
  if (n == "mv") {
    NILVO_CLI_TAKE(name, m.text("name"));
    NILVO_CLI_TAKE(from, m.text("from"));
    NILVO_CLI_TAKE(to, m.text("to"));
    return of<C>(C::Mv{std::move(name), std::move(from), std::move(to)});
  }
  if (n == "mkdir") return s3_two_texts<C::Mkdir>(m, "path");
  if (n == "list") return s3_two_texts<C::List>(m, "prefix");
  if (n == "up") return s3_transfer<C::Up>(m, "local", "dest");
  if (n == "down") return s3_transfer<C::Down>(m, "key", "out");
  // Reached when no branch above knows the name. A subcommand added to the tree but not here would
  // be offered in the help and still end in this error.
  return std::unexpected(unrecognized_subcommand(n));
}

// Works like s3_command_from_matches for the `cloud` word. Commands with a rule of their own, such
// as the two ways of giving a destination in `down`, go to a helper; the rest are read in place.
Extracted<CloudCommand> cloud_command_from_matches(const Matches& cloud) {
  NILVO_CLI_TAKE(m, cloud.subcommand());
  const std::string& n = m.name();
  using C = CloudCommand;
  if (n == "status") return of<C>(C::Status{});
  if (n == "ls") return one_text<C, C::Ls>(m, "path");
  if (n == "up") {
    NILVO_CLI_TAKE(local, m.text("local"));
    NILVO_CLI_TAKE(dest, m.text("dest"));
    NILVO_CLI_TAKE(force, m.flag("force"));
    return of<C>(C::Up{std::move(local), std::move(dest), force});
  }
  if (n == "down") return cloud_down(m);
  if (n == "rm") {
    NILVO_CLI_TAKE(path, m.text("path"));
    NILVO_CLI_TAKE(dir, m.flag("dir"));
    return of<C>(C::Rm{std::move(path), dir});
  }
  if (n == "mkdir") return one_text<C, C::Mkdir>(m, "path");
  if (n == "mv") {
    NILVO_CLI_TAKE(from, m.text("from"));
    NILVO_CLI_TAKE(to, m.text("to"));
    return of<C>(C::Mv{std::move(from), std::move(to)});
  }
  if (n == "share") return cloud_share(m);
  if (n == "shares") return of<C>(C::Shares{});
  if (n == "edit-share") return cloud_edit_share(m);
  if (n == "unshare") return one_text<C, C::Unshare>(m, "token");
  if (n == "speedtest") {
    NILVO_CLI_TAKE(mb, m.unsigned_number("mb"));
    NILVO_CLI_TAKE(parallel, m.unsigned_number("parallel"));
    NILVO_CLI_TAKE(forget, m.flag("forget"));
    return of<C>(C::Speedtest{mb, parallel, forget});
  }
  return std::unexpected(unrecognized_subcommand(n));
}

// Dispatches the `tag` word. Three of its subcommands, `contacts`, `offers` and `pins`, are
// families themselves and go through nested(), so their records may hold no inner command.
Extracted<TagCommand> tag_command_from_matches(const Matches& tag) {
  NILVO_CLI_TAKE(m, tag.subcommand());
  const std::string& n = m.name();
  using C = TagCommand;
  if (n == "me") return of<C>(C::Me{});
  if (n == "suggest") return of<C>(C::Suggest{m.optional_text("base")});
  if (n == "check") return one_text<C, C::Check>(m, "name");
  if (n == "claim") return one_text<C, C::Claim>(m, "name");
  if (n == "enable") return of<C>(C::Enable{});
  if (n == "disable") return of<C>(C::Disable{});
  if (n == "contacts") {
    // These names must cover the branches of contacts_command_from_matches. One that exists only
    // there is never reached from here, since nested() gives up before calling the builder. The
    // same holds for the lists of `offers` and `pins` below.
    NILVO_CLI_TAKE(sub, nested<ContactsCommand>(m, {"add", "accept", "decline", "rm"},
                                                contacts_command_from_matches));
    return of<C>(C::Contacts{std::move(sub)});
  }
  if (n == "offers") {
    NILVO_CLI_TAKE(sub, nested<OffersCommand>(m, {"accept", "decline", "cancel"}, offers_command_from_matches));
    return of<C>(C::Offers{std::move(sub)});
  }
  if (n == "send") return tag_send(m);
  if (n == "msg") return tag_msg(m);
  if (n == "log") {
    NILVO_CLI_TAKE(peer, m.text("peer"));
    NILVO_CLI_TAKE(limit, m.signed_number("limit"));
    return of<C>(C::Log{std::move(peer), limit});
  }
  if (n == "pins") {
    NILVO_CLI_TAKE(sub, nested<PinsCommand>(m, {"forget"}, pins_command_from_matches));
    return of<C>(C::Pins{std::move(sub)});
  }
  if (n == "listen") return tag_listen(m);
  return std::unexpected(unrecognized_subcommand(n));
}

// Expects the matches of `contacts` itself, not those of `tag`, and needs a subcommand below it.
// The bare `tag contacts` is sorted out earlier by nested().
Extracted<ContactsCommand> contacts_command_from_matches(const Matches& contacts) {
  NILVO_CLI_TAKE(m, contacts.subcommand());
  const std::string& n = m.name();
  using C = ContactsCommand;
  if (n == "add") return one_text<C, C::Add>(m, "tag");
  if (n == "accept") return one_text<C, C::Accept>(m, "tag");
  if (n == "decline") return one_text<C, C::Decline>(m, "tag");
  if (n == "rm") return one_text<C, C::Rm>(m, "tag");
  return std::unexpected(unrecognized_subcommand(n));
}

Extracted<OffersCommand> offers_command_from_matches(const Matches& offers) {
  NILVO_CLI_TAKE(m, offers.subcommand());
  const std::string& n = m.name();
  using C = OffersCommand;
  // Accepting starts a transfer, so this branch also reads the connection options, which `decline`
  // and `cancel` do without. `out` stays optional, leaving the choice of a directory to the code
  // that runs the command.
  if (n == "accept") {
    NILVO_CLI_TAKE(id, m.text("id"));
    auto out = m.optional_text("out");
    NILVO_CLI_TAKE(conn, tag_conn_args_from_matches(m));
    return of<C>(C::Accept{std::move(id), std::move(out), std::move(conn)});
  }
  if (n == "decline") return one_text<C, C::Decline>(m, "id");
  if (n == "cancel") return one_text<C, C::Cancel>(m, "id");
  return std::unexpected(unrecognized_subcommand(n));
}

Extracted<PinsCommand> pins_command_from_matches(const Matches& pins) {
  NILVO_CLI_TAKE(m, pins.subcommand());
  if (m.name() == "forget") return one_text<PinsCommand, PinsCommand::Forget>(m, "tag");
  return std::unexpected(unrecognized_subcommand(m.name()));
}

}  // namespace nilvo::cli
