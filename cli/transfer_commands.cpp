/*
 * Runs the send, receive and batch commands: each settles its inputs, moves files through a room
 * and reports the outcome as text or JSON. A send goes through send_in_room, where send_offer
 * walks and hashes the paths before the transfer starts; a receive goes through receive_in_room.
 * Both return a RoomTransfer, from which the command makes its messages and its error.
 * transfer_setup comes first, since the certificate it returns is an argument of each command.
 * While a receive runs, a record guarded by a mutex lets tell_receive_kept say what is already
 * saved.
 */
#include "cli/transfer_commands.hpp"
#include "core/format_bytes.hpp"
#include "cli/console.hpp"
#include "cli/file_selection.hpp"

#include "agent/progress/transfer_progress.hpp"
#include "agent/recv/web_seed.hpp"
#include "agent/runner/engine_switches.hpp"
#include "agent/runner/link_usage.hpp"
#include "agent/runner/recv_runner.hpp"
#include "agent/runner/send_runner.hpp"
#include "agent/runner/transfer_notices.hpp"
#include "agent/sink/sink.hpp"
#include "cli/conn_setup.hpp"
#include "cli/json_lines.hpp"
#include "cli/mirror_s3.hpp"
#include "cli/offer_hashing_meter.hpp"
#include "cli/progress_reporter.hpp"
#include "cli/room_code.hpp"
#include "cli/sanitize.hpp"
#include "cli/sas_prompt.hpp"
#include "cli/transfer_events.hpp"
#include "core/env.hpp"
#include "core/io_error.hpp"
#include "core/strict_json.hpp"
#include "runtime/blocking_pool.hpp"
#include "settings/app_settings.hpp"
#include "transport/cert.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace nilvo::cli {

namespace asio = boost::asio;

namespace {

// The engine's notices, each as a "note: " line (sanitised: they may carry peer texts).
std::vector<std::string> print_notices(agent::TransferProgress& p) {
  auto notices = agent::progress_take_list(p);
  for (const auto& n : notices) write_stderr("note: " + sanitize_for_terminal(n) + "\n");
  return notices;
}

std::uint64_t bytes_moved(const agent::TransferProgress& p) { return p.usage_bytes.load(); }

// Stops the progress meter and waits until it has ended, so no meter line follows; then erases
// the meter's line.
// The meter stops; files begun since its last tick are still told (a fast transfer has none).
asio::awaitable<void> end_meter(std::optional<runtime::Task<void>>& meter, agent::TransferProgress& progress) {
  // The join takes a copy of the task handle, because stop_progress_reporter below still needs the
  // one in meter.
  std::optional<runtime::Task<void>> running = meter;
  co_await agent::stop_and_join_task(std::nullopt, std::move(running), true);
  stop_progress_reporter(meter);
  tell_files_begun(progress);
}

}  // namespace

// Options are laid over the stored settings and the result is applied to the engine once.
// --security-profile replaces the stored level either way, while the other switches work in one
// direction: they can turn verification on or sharing off, and leaving one out keeps the setting.
std::expected<agent::LinkCert, std::string> transfer_setup(const Cli& cli) {
  // The settings' switches (the command line has no sharing variables), the options over them.
  agent::EngineSwitches switches = agent::engine_switches(settings::load_settings_with_defaults());
  if (cli.security_profile) switches.security_level = *cli.security_profile;
  if (cli.require_verify) switches.enforce_verification = true;
  if (cli.no_usage_stats) switches.share_usage = false;
  if (cli.no_connection_diagnostics) switches.share_diagnostics = false;
  agent::apply_engine_switches(switches);
  install_sas_handler(cli.assume_yes);
  return transport::self_signed_cert();
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_web_seeds(
    const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& v : values) {
    // The first '=' splits, so the URL may hold more of them: a query such as ?k=v at its end
    // stays whole.
    auto eq = v.find('=');
    if (eq == std::string::npos) return std::unexpected("--web-seed must be NAME=URL, got '" + v + "'");
    std::string name(core::env::trim_ascii(std::string_view(v).substr(0, eq)));
    std::string url(core::env::trim_ascii(std::string_view(v).substr(eq + 1)));
    std::erase_if(out, [&](const auto& e) { return e.first == name; });
    out.emplace_back(std::move(name), std::move(url));
  }
  return out;
}

// Works in two passes. All jobs are parsed first, then their codes and file lists are checked, so
// a malformed fifth job is told before a short code in the first. Nothing is looked up on disk
// here; missing_batch_path does that.
std::expected<std::vector<BatchJob>, std::string> read_batch_queue(std::string_view text,
                                                                   std::string_view path) {
  const std::string prefix = "parse " + std::string(path) + ": ";
  auto doc = core::parse_json_strict(text);
  if (!doc) return std::unexpected(prefix + doc.error().text());
  if (!doc->is_array()) {
    return std::unexpected(prefix + core::json_invalid_type(*doc, "a sequence").text());
  }
  std::vector<BatchJob> jobs;
  for (std::size_t i = 0; i < doc->items.size(); ++i) {
    BatchJob job;
    auto r = core::read_struct(doc->items[i], core::JsonStructSpec{"BatchJob", true, core::UnknownFields::Skip},
                               {core::required_field("code", job.code), core::required_field("files", job.files)});
    if (!r) return std::unexpected(prefix + r.error().text());
    jobs.push_back(std::move(job));
  }
  // Without this an empty list would run no job and still end as a complete batch.
  if (jobs.empty()) return std::unexpected(std::string("batch queue is empty"));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (auto err = room_code_error_text(jobs[i].code)) {
      return std::unexpected("job " + std::to_string(i + 1) + ": " + *err);
    }
    if (jobs[i].files.empty()) return std::unexpected("job " + std::to_string(i + 1) + ": no files");
  }
  return jobs;
}

std::optional<std::string> missing_batch_path(const std::vector<BatchJob>& jobs) {
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    for (const auto& path : jobs[i].files) {
      // status follows links and sets ec for a path that does not exist, for a link that leads
      // nowhere and for a folder that may not be searched, so each of these counts as missing.
      std::error_code ec;
      (void)std::filesystem::status(path, ec);
      if (ec) return "job " + std::to_string(i + 1) + ": " + path + ": " + core::IoError::from_errno(ec.value()).text;
    }
  }
  return std::nullopt;
}

namespace {

// The walk's notes on the entries it left out, at once on standard error: the names may hold
// control characters, so they are shown sanitised.
void report_skipped(const std::vector<std::string>& notes) {
  for (const auto& n : notes) write_stderr("note: not sent: " + sanitize_for_terminal(n) + "\n");
}

agent::SendTransferInputs send_inputs(const ConnArgs& conn, std::string code, agent::LinkCert cert,
                                      std::vector<std::string> paths,
                                      agent::TransferProgressPtr progress, agent::WebSeedArgs seeds = {}) {
  agent::SendTransferInputs in;
  in.web_seeds = std::move(seeds);
  // Also stores the cipher choice and the baseline's cipher rates process-wide, so it is more than
  // a conversion.
  in.config = build_conn_config(conn);
  in.hub_url = conn.signal;
  in.code = std::move(code);
  in.cert = std::move(cert);
  in.paths = std::move(paths);
  in.progress = std::move(progress);
  in.policy = agent::kCommandRetryPolicy;
  in.options = sender_options(conn);
  in.events = print_transfer_event;
  in.on_skipped = report_skipped;
  return in;
}

// ".: unusable folder name" (a folder named "." or "..", which has no name of its own to be sent
// under) with what to give instead, as a hint line of its own below the error.
std::string with_folder_name_hint(std::string error) {
  // Compared with the end of the engine's error text: if that wording changes, the hint stops
  // appearing and nothing else tells of it.
  constexpr std::string_view kUnusable = ": unusable folder name";
  if (error.ends_with(kUnusable)) {
    error += "\nHint: name the folder by a path that ends in its own name (../NAME, or its full path): "
             "its name is the folder the receiver makes";
  }
  return error;
}

// A send: its offer walked and hashed first, with the hashing meter on standard error and then
// the walk's notes (to the inputs' `on_skipped`), then `on_offered` with the offer made, and then
// the transfer of that catalog.
asio::awaitable<std::expected<agent::Delivered, std::string>> send_offer(agent::SendTransferInputs in,
                                                                         const OfferedHook& on_offered) {
  if (in.paths.empty()) co_return std::unexpected(std::string("no files to send"));
  auto meter = start_hashing_meter(in.progress);
  std::vector<std::string> skipped;
  // The walk writes into skipped and into the progress the meter reads. Both the list and in.paths
  // live in this coroutine's frame, so they outlast the await.
  auto preparing = agent::prepare_send_host(in.paths, &skipped, in.progress);
  auto host = co_await std::move(preparing);
  // Ends the meter before anything else is written, and before host is tested, so a failed walk
  // does not leave a half-drawn line.
  co_await finish_hashing_meter(meter);
  if (!skipped.empty() && in.on_skipped) in.on_skipped(skipped);
  if (!host) co_return std::unexpected(with_folder_name_hint(std::move(host.error())));
  if (on_offered) on_offered(**host);
  in.host = std::move(*host);
  co_return co_await agent::run_send_transfer(std::move(in));
}

}  // namespace

// Failure comes back inside the RoomTransfer, so the caller has the progress and the skipped count
// in either case. The parameters are taken by value because callers await in a later statement,
// when a temporary such as the batch label is already gone.
asio::awaitable<RoomTransfer> send_in_room(ConnArgs conn, std::string code, agent::LinkCert cert,
                                           std::vector<std::string> paths, std::string label,
                                           agent::WebSeedArgs seeds, OfferedHook on_offered) {
  RoomTransfer out;
  out.progress = agent::make_transfer_progress();
  auto meter = start_progress_reporter(label, out.progress, true);
  auto inputs = send_inputs(conn, std::move(code), std::move(cert), std::move(paths), out.progress, std::move(seeds));
  auto skipped = std::make_shared<std::uint64_t>(0);
  inputs.on_skipped = [skipped](const std::vector<std::string>& notes) {
    report_skipped(notes);
    *skipped = notes.size();
  };
  // send_offer holds on_offered by reference; it stays valid because it is a parameter of this
  // frame, which waits here.
  auto sent = co_await send_offer(std::move(inputs), on_offered);
  // On success out.result is left alone: its default already means no error.
  if (sent) {
    out.delivered = *sent;
  } else {
    out.result = std::unexpected(std::move(sent.error()));
  }
  out.skipped = *skipped;
  co_await end_meter(meter, *out.progress);
  co_return out;
}

std::string folder_entries_text(std::uint64_t n) {
  return n == 1 ? std::string("1 folder entry") : std::to_string(n) + " folder entries";
}

// Turns skipped entries into the command's error once the rest has gone. With 2 skipped and no
// --skip-unsendable the text begins "left out 2 folder entries"; none skipped, or accepted, gives
// nothing and the command succeeds.
std::optional<std::string> unsendable_refusal(std::uint64_t skipped, bool accepted) {
  if (skipped == 0 || accepted) return std::nullopt;
  return "left out " + folder_entries_text(skipped) +
         " that cannot be sent (named above); everything else was sent — pass --skip-unsendable to accept that";
}

void note_left_out(std::uint64_t skipped) {
  if (skipped > 0) write_stderr("note: left out " + folder_entries_text(skipped) + " that cannot be sent (named above)\n");
}

void note_sender_left_out(std::uint64_t skipped) {
  if (skipped == 0) return;
  write_stderr("note: the sender left out " + folder_entries_text(skipped) +
               " that cannot be sent (symbolic links, names or paths a receiver cannot use)\n");
}

std::string delivered_text(const agent::Delivered& d) {
  std::string text = "delivered " + std::to_string(d.files) + " file(s), " + core::format_bytes(d.bytes);
  if (d.bytes_per_sec > 0) text += " at " + core::format_byte_rate(d.bytes_per_sec);
  return text;
}

std::string offering_line(agent::HostState& host) {
  const auto files = agent::catalog_snapshot(host).size();
  const auto folders = agent::empty_dirs_snapshot(host).size();
  std::string line = "offering " + std::to_string(files) + " file(s)";
  if (folders > 0) line += " and " + std::to_string(folders) + " empty folder(s)";
  return line + "; waiting for the receiver's selection\xE2\x80\xA6\n";
}

std::vector<std::string> recv_selection_notes(const RecvCmd& cmd) {
  std::vector<std::string> notes;
  if (cmd.files.empty()) return notes;
  // --pick is tested first, so with all three options given one note comes out, the one about
  // --files.
  if (cmd.pick) {
    notes.push_back("note: --pick asks which files to take once the offer is known; --files is not used\n");
  } else if (cmd.all) {
    notes.push_back("note: --files takes only the files it names; --all is not used\n");
  }
  return notes;
}

std::vector<std::string> print_transfer_notices(agent::TransferProgress& progress) { return print_notices(progress); }
std::uint64_t transferred_bytes(const agent::TransferProgress& progress) { return bytes_moved(progress); }

// Runs in steps that each end the command on failure: the code, the copy to S3, the web seeds, the
// transfer, then the check for skipped entries. The done event and the closing line are reached
// only when all of them passed.
asio::awaitable<std::expected<void, std::string>> run_send_command(SendCmd cmd, agent::LinkCert cert) {
  auto code = check_room_code(cmd.path);
  if (!code) co_return std::unexpected(code.error());
  MirrorSeeds mirrored;
  if (cmd.mirror_s3) {
    // Holds copies of the name and the files because it runs on the blocking pool, where a long
    // upload does not hold up the network's coroutines.
    auto job = [name = *cmd.mirror_s3, files = cmd.file] { return mirror_send_to_s3(name, files, &write_stderr); };
    auto copied = co_await runtime::run_blocking(std::move(job));
    if (!copied) co_return std::unexpected(copied.error());
    mirrored = std::move(*copied);
  }
  auto given = parse_web_seeds(cmd.web_seed);
  if (!given) co_return std::unexpected(given.error());
  auto seeds = merge_web_seeds(std::move(mirrored), *given);
  if (!seeds.empty()) {
    write_stderr("advertising " + std::to_string(seeds.size()) + " web-seed mirror(s)\n");
  }
  if (code->generated) {
    write_stderr("room code (share it with the receiver):\n\n    " + code->code + "\n\n");
  }
  const std::size_t n = cmd.file.size();
  // Said once the offer is walked and hashed: what it holds, and nothing for a send that fails
  // before it has an offer.
  auto offered = [](agent::HostState& host) { write_stderr(offering_line(host)); };
  auto sending = send_in_room(cmd.path.conn, code->code, std::move(cert), cmd.file, "Sending", std::move(seeds),
                              std::move(offered));
  auto sent = co_await std::move(sending);
  if (!sent.result) co_return std::unexpected(sent.result.error());
  // Taken before the skipped entries are judged, so the notices are printed even when the command
  // then ends with an error.
  auto notices = print_notices(*sent.progress);
  // What the walk left out was named before the transfer; unless the user accepted that, the
  // command does not end as if the whole offer had gone.
  if (auto refusal = unsendable_refusal(sent.skipped, cmd.skip_unsendable)) co_return std::unexpected(std::move(*refusal));
  nlohmann::json done{{"event", "done"},
                      {"role", "send"},
                      {"paths", n},
                      {"bytes", bytes_moved(*sent.progress)},
                      {"deliveredFiles", sent.delivered.files},
                      {"deliveredBytes", sent.delivered.bytes},
                      {"notices", notices}};
  if (sent.skipped > 0) done["skipped"] = sent.skipped;
  note_left_out(sent.skipped);
  emit_json_line(done);
  if (!json_mode()) print_stdout("send complete: " + delivered_text(sent.delivered) + "\n");
  co_return std::expected<void, std::string>{};
}

namespace {

// The receive this run makes (one at a time), for what a stop of the program says of it; set
// while receive_in_room runs.
struct ReceiveUnderWay {
  // A copy of the handles: selection, catalog and saved files are reached through pointers, so
  // this sees them as the running receive changes them.
  agent::RecvShared shared;
};
std::mutex g_receive_under_way_mutex;
std::optional<ReceiveUnderWay> g_receive_under_way;

// Sets the record for as long as it lives. Clearing it in the destructor covers early returns and
// exceptions, so a later stop does not tell of a receive that has ended.
struct UnderWayScope {
  explicit UnderWayScope(const agent::RecvShared& shared) {
    std::lock_guard lock(g_receive_under_way_mutex);
    g_receive_under_way = ReceiveUnderWay{shared};
  }
  ~UnderWayScope() {
    std::lock_guard lock(g_receive_under_way_mutex);
    g_receive_under_way.reset();
  }
  UnderWayScope(const UnderWayScope&) = delete;
  UnderWayScope& operator=(const UnderWayScope&) = delete;
};

}  // namespace

// Counts the chosen files, or the whole catalog when no choice is recorded, and sets the saved
// ones against them. With 5 chosen and 2 saved it says "2 of 5 file(s) saved". Fewer than 2 gives
// no text.
std::optional<std::string> receive_kept_text(const agent::RecvShared& shared) {
  std::size_t selected = 0;
  {
    std::lock_guard lock(shared.remembered->mutex);
    if (shared.remembered->indices) {
      selected = shared.remembered->indices->size();
    } else {
      std::lock_guard catalog(*shared.catalog_mutex);
      selected = shared.catalog->size();
    }
  }
  // A single file says itself what it keeps (its chunks, and where).
  if (selected < 2) return std::nullopt;
  std::size_t saved = 0;
  {
    std::lock_guard lock(shared.saved->mutex);
    saved = shared.saved->paths.size();
  }
  return "[recv] stopped: " + std::to_string(saved) + " of " + std::to_string(selected) + " file(s) saved in " +
         sanitize_for_terminal(shared.dest_dir) +
         "; receive again with the same code into the same folder to fetch the rest (what is saved is not sent "
         "again)\n";
}

// The text is made while the mutex is held, so the record cannot be cleared halfway through, and
// written after the release, so a slow terminal does not keep the mutex busy.
void tell_receive_kept() {
  std::optional<std::string> text;
  {
    std::lock_guard lock(g_receive_under_way_mutex);
    if (g_receive_under_way) text = receive_kept_text(g_receive_under_way->shared);
  }
  if (text) write_stderr(*text);
}

// Sets up the receive loop, runs it and then reads the outcome back from the shared state: names,
// saved paths and the sender's skipped count. in is moved into the loop, so what is needed
// afterwards is kept beside it in usage and shared.
asio::awaitable<RoomTransfer> receive_in_room(ConnArgs conn, std::string code, agent::LinkCert cert,
                                              std::string out_dir, std::string label,
                                              agent::SelectionRequest request, std::chrono::seconds default_wait) {
  RoomTransfer out;
  out.progress = agent::make_transfer_progress();
  auto meter = start_progress_reporter(label, out.progress, false);

  agent::RecvLoopInputs in;
  in.reconnect.config = build_conn_config(conn);
  in.reconnect.role = 1;
  in.reconnect.code = code;
  in.reconnect.policy = agent::kCommandRetryPolicy;
  in.reconnect.default_wait = default_wait;
  in.reconnect.progress = out.progress;
  in.reconnect.events = print_transfer_event;
  in.reconnect.connect = agent::route_policy_connector(conn.signal, code, std::move(cert), 1);
  auto usage = std::make_shared<agent::LinkUsage>(conn.signal, true, out.progress);
  in.usage = usage;
  in.sink = agent::FolderSink::make(out_dir);
  in.shared.dest_dir = out_dir;
  // run_recv_command sets this process-wide value before it calls here; set later, it would miss
  // this receive.
  in.shared.web_seed_override = agent::web_seed_override();
  // Only an explicit list can name an index the offer lacks. prompt_file_selection would just drop
  // it, so this check turns it into an error.
  if (request.kind == agent::SelectionRequest::Kind::List) in.shared.check = files_offered_check(request.list);
  // Taken after the fields of in.shared are filled and before in is moved away.
  agent::RecvShared shared = in.shared;
  const UnderWayScope under_way(shared);
  // Through remembered, a second call gives the first answer again without asking, less the files
  // already saved.
  in.select = [remembered = shared.remembered, saved = shared.saved,
               request](const std::vector<agent::OfferedFile>& files) {
    // Names come from the peer: shown sanitised.
    std::vector<agent::OfferedFile> shown = files;
    for (auto& f : shown) f.name = sanitize_for_terminal(f.name);
    return prompt_file_selection(*remembered, request, *saved, shown, &write_stderr, &read_stdin_line);
  };
  out.result = co_await agent::run_recv_loop(std::move(in));
  out.skipped = shared.skipped->load();
  auto usage_end = usage->end(out.result.has_value());
  co_await std::move(usage_end);
  co_await end_meter(meter, *out.progress);
  if (!out.result) co_return out;

  // The names of the selection, in its order; else the whole catalog. Each beside where it was
  // saved.
  std::lock_guard lock(*shared.catalog_mutex);
  std::lock_guard sel(shared.remembered->mutex);
  std::lock_guard saved(shared.saved->mutex);
  // i must lie inside the catalog, as the index is not checked here. names and saved grow
  // together, so the same position means the same file in both. A file with no recorded path is
  // listed under its offered name.
  auto add = [&](std::uint64_t i) {
    const std::string& name = (*shared.catalog)[i].name;
    out.names.push_back(name);
    auto it = shared.saved->paths.find(i);
    out.saved.push_back(it == shared.saved->paths.end() ? name : it->second);
  };
  if (shared.remembered->indices) {
    for (auto i : *shared.remembered->indices) {
      if (i < shared.catalog->size()) add(i);
    }
  }
  // An empty choice stays empty and becomes "nothing selected". The whole catalog is listed when
  // no choice was recorded, or when none of its indices lies in the catalog.
  if (out.names.empty() && !(shared.remembered->indices && shared.remembered->indices->empty())) {
    for (std::uint64_t i = 0; i < shared.catalog->size(); ++i) add(i);
  }
  co_return out;
}

std::string received_file_line(const std::string& name, const std::string& saved) {
  std::string line = "  " + sanitize_for_terminal(saved);
  // The raw names are compared, so the remark appears on a real rename and not because of
  // sanitising: a.txt saved as a-1.txt gives "a-1.txt (offered as a.txt)".
  if (saved != name) line += " (offered as " + sanitize_for_terminal(name) + ")";
  return line + "\n";
}

asio::awaitable<std::expected<void, std::string>> run_recv_command(RecvCmd cmd, agent::LinkCert cert) {
  // Does not make up a code as the send command can: with none given it reads one from standard
  // input, since only the sender's code leads to the sender.
  auto code = resolve_room_code(cmd.path, &read_stdin_line);
  if (!code) co_return std::unexpected(code.error());
  for (const auto& note : recv_selection_notes(cmd)) write_stderr(note);
  // The mirror named with --web-seed (an empty value names none).
  agent::set_web_seed_override(cmd.web_seed);
  const std::string out_dir = cmd.out ? *cmd.out : settings::default_download_dir();
  // A destination that cannot hold files ends the command before the peer is bothered.
  if (auto refusal = agent::destination_folder_refusal(out_dir)) co_return std::unexpected(std::move(*refusal));
  auto receiving = receive_in_room(cmd.path.conn, *code, std::move(cert), out_dir, "Receiving",
                                   agent::selection_request(cmd.pick, cmd.files), std::chrono::seconds(30));
  auto got = co_await std::move(receiving);
  if (!got.result) co_return std::unexpected(got.result.error());
  const auto& names = got.names;
  auto notices = print_notices(*got.progress);
  nlohmann::json done{{"event", "done"}, {"role", "recv"}, {"files", names}, {"savedAs", got.saved},
                      {"bytes", bytes_moved(*got.progress)}, {"notices", notices}};
  if (got.skipped > 0) done["skipped"] = got.skipped;
  note_sender_left_out(got.skipped);
  emit_json_line(done);
  if (!json_mode()) {
    if (names.empty()) {
      print_stdout("nothing selected\n");
    } else {
      std::string text = "receive complete (" + std::to_string(names.size()) + " file(s)):\n";
      for (std::size_t i = 0; i < names.size(); ++i) text += received_file_line(names[i], got.saved[i]);
      print_stdout(text);
    }
  }
  co_return std::expected<void, std::string>{};
}

// Reading the queue and looking up its paths may block on the disk, so all of it runs on the
// blocking pool.
asio::awaitable<std::expected<std::vector<BatchJob>, std::string>> load_batch_queue(std::string path) {
  auto reading = [path]() -> std::expected<std::vector<BatchJob>, std::string> {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::unexpected("read " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    // An empty file gives an empty text, which the parser refuses, so it ends as a parse error and
    // not as an empty queue.
    ss << f.rdbuf();
    auto jobs = read_batch_queue(ss.str(), path);
    if (!jobs) return std::unexpected(jobs.error());
    if (auto missing = missing_batch_path(*jobs)) return std::unexpected(std::move(*missing));
    return jobs;
  };
  co_return co_await runtime::run_blocking(std::move(reading));
}

// Runs the jobs one after another and stops at the first that fails; jobs before it stay delivered
// and have had their done events. Skipped entries do not stop the run: they are added up and
// judged after the last job.
asio::awaitable<std::expected<void, std::string>> run_batch_command(BatchCmd cmd, std::vector<BatchJob> jobs,
                                                                    agent::LinkCert cert) {
  const std::size_t total = jobs.size();
  std::uint64_t skipped = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const auto& job = jobs[i];
    const std::string tag = "[batch " + std::to_string(i + 1) + "/" + std::to_string(total) + "]";
    write_stderr(tag + " code " + job.code + " — offering " + std::to_string(job.files.size()) + " path(s)…\n");
    // cert is copied for each job, since moving it would leave the second job without one.
    auto sending = send_in_room(cmd.conn, job.code, cert, job.files, tag + " Sending");
    auto sent = co_await std::move(sending);
    if (!sent.result) {
      co_return std::unexpected("batch stopped at job " + std::to_string(i + 1) + ": " + sent.result.error());
    }
    nlohmann::json done{{"event", "done"},
                        {"role", "send"},
                        {"job", i + 1},
                        {"jobs", total},
                        {"paths", job.files.size()},
                        {"bytes", bytes_moved(*sent.progress)},
                        {"deliveredFiles", sent.delivered.files},
                        {"deliveredBytes", sent.delivered.bytes}};
    if (sent.skipped > 0) done["skipped"] = sent.skipped;
    emit_json_line(done);
    skipped += sent.skipped;
    if (!json_mode()) print_stdout(tag + " done\n");
  }
  nlohmann::json done{{"event", "done"}, {"role", "batch"}, {"jobs", total}};
  if (skipped > 0) done["skipped"] = skipped;
  emit_json_line(done);
  if (!json_mode()) print_stdout("batch complete (" + std::to_string(total) + " jobs)\n");
  // Every job ran; what their walks left out decides how the batch ends.
  if (auto refusal = unsendable_refusal(skipped, cmd.skip_unsendable)) co_return std::unexpected(std::move(*refusal));
  co_return std::expected<void, std::string>{};
}

}  // namespace nilvo::cli
