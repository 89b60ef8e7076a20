/*
 * Carries out the storage page's background work as coroutines: each hands its blocking store,
 * disk or profile calls to the pool, awaits the outcome and sends it as a message on the result
 * queue. The tasks touch no tab state. They take their parameters by value, because a reference
 * could dangle once the starter has returned and the coroutine is still suspended. The generation,
 * integration id or transfer id a task was given goes back unchanged in its message, so the
 * receiver can tell which request it answers. Failures travel as the error text inside the
 * message. The Drive sign-in is the one task that can send two messages, first the address and
 * then the grant.
 */
#include "gui/views/storage/storage_tasks.hpp"

#include "core/placement.hpp"
#include "core/text.hpp"
#include "drive/client.hpp"
#include "drive/signin.hpp"
#include "gui/app/i18n.hpp"
#include "gui/views/storage/storage_names.hpp"
#include "runtime/blocking_pool.hpp"
#include "s3/autotune.hpp"
#include "s3/folders.hpp"
#include "s3/object_ops.hpp"
#include "s3/speed_probe.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>

namespace nilvo::gui::views::storage {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string filled(std::string_view key, std::initializer_list<Placeholder> values) {
  return fill_placeholders(tr(key), values);
}

// The key of `name` in `folder` (relative to the root) on the connection.
std::string remote_key(const StorageConnection& c, std::string_view folder, std::string_view name) {
  return s3::join_key_prefix(s3::join_key_path(c.prefix, folder), name);
}

// Whether an item named `name` is in `folder` on the server: an object (HEAD), else a folder
// with anything below it.
std::expected<bool, std::string> remote_item_exists(const StorageConnection& c, std::string_view folder,
                                                    std::string_view name) {
  // Two looks are needed because a folder usually has no object under its own name: HEAD finds a
  // file, and the listing finds whatever lies below the name.
  const std::string key = remote_key(c, folder, name);
  auto head = c.store->head(s3::object_path(key));
  if (head) return true;
  // Only a clear "no such object" leads on to the folder look. Any other failure is returned as an
  // error, so a server that cannot be reached is not taken for a free name.
  if (!s3::is_no_such_object_error(head.error(), s3::object_path(key))) return std::unexpected(head.error());
  // The "/" at the end keeps siblings out: without it, "docs" would also match "docs-old/a.txt".
  auto below = c.store->list(s3::object_path(key) + "/", "/");
  if (!below) return std::unexpected(below.error());
  // Both lists count: a folder "docs" that holds only "docs/a/b.txt" shows no object at this
  // level, just the common prefix "docs/a/".
  return !below->objects.empty() || !below->common_prefixes.empty();
}

std::string unique_suffix() {
  // One generator per thread, since pool threads may ask at the same time and a shared engine
  // would need a lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

// A failed object's text names the object: the S3 requests put the key in their texts, Drive's
// do not ("download: transfer closed with …"), so a text that lacks the key gets it in front.
std::string naming_key(std::string error, const std::string& key) {
  // With key "docs/a.txt", "transfer closed" becomes "docs/a.txt: transfer closed", while a text
  // that already contains the key is returned unchanged.
  if (error.find(key) != std::string::npos) return error;
  return key + ": " + error;
}

// The downloaded object in a hidden name beside the target, then placed through `gate`: over
// the target (Replace), else only where nothing is, the next free copy name when the target was
// taken meanwhile. Never a truncated original, never a file placed after its cancel returned;
// the partial name is removed on failure and on a cancel.
std::expected<fs::path, std::string> download_placed(const StorageConnection& c, const StorageEntry& entry,
                                                     fs::path target, Placement placement,
                                                     s3::TransferProgress* progress, PlacementGate& gate) {
  s3::TransferOptions options = s3::job_options(c);
  options.known_size = entry.size;
  std::error_code ec;
  // The error is not looked at here. `ec` also takes the outcome of the cleanup removals below, so
  // a failed cleanup never hides the error that is returned.
  fs::create_directories(target.parent_path(), ec);
  // The partial file lies in the target's own folder so that the final move stays a rename within
  // one directory. The random suffix keeps two downloads of the same name from writing into one
  // file.
  const fs::path partial = target.parent_path() / core::partial_name(target.filename().string(), "nilvo-" + unique_suffix(), ".part");
  auto got = s3::download_object(c, s3::object_path(entry.key), partial, options, progress);
  if (!got) {
    fs::remove(partial, ec);
    return std::unexpected(naming_key(got.error(), entry.key));
  }
  // The copy name is chosen after the transfer, which can take long, so the look at the disk is as
  // fresh as possible. `partial` keeps its path whatever `target` becomes.
  if (placement == Placement::KeepBoth) target = free_local_path(target, false);
  // Another round comes only when the name was taken between the look and the move; the bound ends
  // the loop if that keeps happening.
  for (int attempt = 0; attempt < 16; ++attempt) {
    int failed = 0;  // the errno of a refused move
    std::string why;
    // The move runs inside the gate, so that placing the file and cancelling the download are
    // settled against each other. The lambda reports through `failed` and `why`, which start
    // afresh in each round.
    const bool open = gate.place([&] {
      if (placement == Placement::Replace) {
        std::error_code renamed;
        // std::filesystem::rename replaces an existing file, which is what Replace asks for; the
        // other placements go through move_no_replace.
        fs::rename(partial, target, renamed);
        if (renamed) {
          failed = renamed.value();
          why = renamed.message();
        }
      } else if (auto moved = core::move_no_replace(partial, target); !moved) {
        // An error without an OS code becomes EIO, because a `failed` of 0 would read as success
        // below and the partial file would be reported as placed.
        failed = moved.error().os_code() != 0 ? moved.error().os_code() : EIO;
        why = moved.error().message();
      }
    });
    // This must come before the test of `failed`: when the gate refuses, the move has not run and
    // `failed` is still 0, which would pass for success.
    if (!open) {
      fs::remove(partial, ec);
      return std::unexpected(std::string("cancelled"));
    }
    if (failed == 0) return target;
    // Only EEXIST on a move that must not replace is worth another name. A full disk or a missing
    // permission would fail the same way under the next one.
    if (placement == Placement::Replace || failed != EEXIST) {
      fs::remove(partial, ec);
      return std::unexpected("place " + target.string() + ": " + why);
    }
    target = free_local_path(target, false);
  }
  fs::remove(partial, ec);
  return std::unexpected("place " + target.string() + ": " + std::strerror(EEXIST));
}

}  // namespace

fs::path download_target(const fs::path& destination, std::string_view name) {
  // The name is sanitised before the join because the path operator drops its left side when the
  // right one is absolute: "/dl" / "/tmp/x" is "/tmp/x".
  return destination / s3::sanitize_download_name(name);
}

void start_detached(const StorageEnv& env, asio::awaitable<void> work) {
  // Nobody awaits the work or gets a handle to it, so what it has to tell must come back through
  // the result queue.
  runtime::spawn_detached(env.executor, std::move(work));
}

asio::awaitable<void> load_profiles_task(Results results) {
  auto step1 = runtime::run_blocking([] { return s3::load_profiles(); });
  auto loaded = co_await std::move(step1);
  results->send(msg::ProfilesLoaded{std::move(loaded)});
}

asio::awaitable<void> connect_task(Results results, std::string id, std::uint64_t conn_gen, s3::ConnectOptions options) {
  // The steps build on each other and the first failure ends the chain. The lambda holds its own
  // copy of `id`, which leaves the original free to be moved into the message afterwards.
  auto step2 = runtime::run_blocking([id, options]() -> Outcome<StorageConnection> {
    auto profile = s3::saved_profile(id);
    if (!profile) return std::unexpected(profile.error());
    auto secret = s3::load_secret(*profile);
    if (!secret)
      return std::unexpected(fill_placeholders(tr("s3.secret_read_failed"), {{"{error}", secret.error()}}));
    auto connection = s3::connect_profile(*profile, *secret, options);
    if (!connection) return std::unexpected(connection.error());
    // A connection is handed out only after this call has succeeded as well; its error is reported
    // like a failed connect.
    if (auto about = s3::drive_about(*connection); !about) return std::unexpected(about.error());
    return connection;
  });
  auto opened = co_await std::move(step2);
  results->send(msg::Connected{std::move(id), std::move(opened), conn_gen});
}

asio::awaitable<void> listing_task(Results results, StorageConnection connection, std::string id, std::string prefix,
                                   std::uint64_t conn_gen) {
  auto step3 = runtime::run_blocking([connection, prefix] { return s3::list_folder(connection, prefix); });
  auto entries = co_await std::move(step3);
  // Moving `id` and `prefix` is fine here, as the pool worked on its own copies and has finished.
  // The prefix goes back with the entries to say which folder they belong to.
  results->send(msg::Listing{std::move(entries), std::move(id), std::move(prefix), conn_gen});
}

asio::awaitable<void> test_connection_task(Results results, Profile profile, std::optional<std::string> secret,
                                           std::uint64_t editor_gen, s3::ConnectOptions options) {
  auto step4 = runtime::run_blocking([profile, secret, options]() -> Outcome<void> {
    std::string key;
    // A given secret is used as it is; without one, the secret stored for this profile is looked
    // up.
    if (secret) {
      key = *secret;
    } else {
      auto stored = s3::stored_secret_for(profile);
      // The stored secret goes only where it was saved for; none stored: try without one.
      if (!stored && stored.error() == s3::kRetypeSecretText) return std::unexpected(stored.error());
      if (stored) key = std::move(*stored);
    }
    auto connection = s3::connect_profile(profile, key, options);
    if (!connection) return std::unexpected(connection.error());
    // The outcome of this last call is the outcome of the whole test; the connection itself is
    // dropped with the lambda.
    return s3::drive_about(*connection);
  });
  auto tested = co_await std::move(step4);
  results->send(msg::Tested{std::move(tested), editor_gen});
}

asio::awaitable<void> save_integration_task(Results results, Profile profile, bool is_new, std::string secret,
                                            std::uint64_t editor_gen) {
  auto step5 = runtime::run_blocking([profile, is_new, secret]() -> Outcome<void> {
    return is_new ? s3::add_profile(profile, secret) : s3::update_profile(profile, secret);
  });
  auto saved = co_await std::move(step5);
  // A refused save skips the reload, and the message says `saved` = false next to the error.
  if (!saved) {
    results->send(msg::Saved{std::unexpected(saved.error()), profile.id, false, editor_gen});
    co_return;
  }
  auto step6 = runtime::run_blocking([] { return s3::load_profiles(); });
  auto loaded = co_await std::move(step6);
  // `saved` is true even when the reload fails: the record has been written by then, and an error
  // in `profiles` concerns only reading the list back.
  results->send(msg::Saved{std::move(loaded), profile.id, true, editor_gen});
}

asio::awaitable<void> remove_integration_task(Results results, Profile profile) {
  auto step7 = runtime::run_blocking([profile]() -> Outcome<void> {
    auto dropped = s3::update_profiles([&](std::vector<Profile>& list) -> Outcome<void> {
      // Matching is by id, so the other fields of `profile` may be out of date. An id that is no
      // longer listed removes nothing and still counts as success.
      std::erase_if(list, [&](const Profile& q) { return q.id == profile.id; });
      return {};
    });
    // The secret is touched only after the record has gone. In the other order, a failed update
    // would leave a listed integration without its secret.
    if (!dropped) return dropped;
    // The record is gone: a secret that cannot be deleted (a locked store, the keychain) does
    // not undo the removal and is not reported.
    (void)s3::remove_secret(profile);
    return {};
  });
  auto removed = co_await std::move(step7);
  if (!removed) {
    results->send(msg::Removed{std::unexpected(removed.error()), profile.id, profile.name});
    co_return;
  }
  auto step8 = runtime::run_blocking([] { return s3::load_profiles(); });
  auto loaded = co_await std::move(step8);
  results->send(msg::Removed{std::move(loaded), profile.id, profile.name});
}

asio::awaitable<void> create_bucket_task(Results results, Profile profile) {
  auto step9 = runtime::run_blocking([profile]() -> Outcome<void> {
    auto secret = s3::load_secret(profile);
    if (!secret) return std::unexpected(fill_placeholders(tr("s3.secret_read_failed"), {{"{error}", secret.error()}}));
    return s3::create_profile_bucket(profile, std::move(*secret));
  });
  auto created = co_await std::move(step9);
  if (!created) {
    results->send(msg::BucketCreated{std::unexpected(created.error())});
  } else {
    // This message carries no generation: the id alone names the integration, and the creation
    // belongs to no open connection.
    results->send(msg::BucketCreated{profile.id});
  }
}

asio::awaitable<void> upload_check_task(Results results, ActiveConnection active, UploadRequest request) {
  auto step10 = runtime::run_blocking([c = active.connection, request] {
    // This only looks and reserves nothing; the upload itself is a separate task started later.
    return remote_item_exists(c, request.folder, request.remote_name);
  });
  auto exists = co_await std::move(step10);
  results->send(msg::UploadChecked{active.id, std::move(request), std::move(exists), active.conn_gen});
}

asio::awaitable<void> download_check_task(Results results, std::string destination, DownloadRequest request,
                                          std::uint64_t conn_gen) {
  auto step11 = runtime::run_blocking([destination, target = request.target]() -> Outcome<bool> {
    std::error_code ec;
    // Only something that exists and is not a folder is refused. A destination that does not exist
    // yet passes, as download_placed creates the target's parent folders.
    if (fs::exists(destination, ec) && !fs::is_directory(destination, ec))
      return std::unexpected(
          tr_or("s3.err_download_destination_not_folder", "The download destination must be a folder."));
    return core::exists_nofollow(target);
  });
  auto exists = co_await std::move(step11);
  results->send(msg::DownloadChecked{std::move(request), std::move(exists), conn_gen});
}

asio::awaitable<void> storage_upload_task(Results results, StorageConnection c, std::string id, std::uint64_t transfer_id,
                                  UploadRequest request, Placement placement, std::vector<StorageEntry> listed,
                                  std::shared_ptr<s3::TransferProgress> progress) {
  // The lambda is mutable because KeepBoth rewrites the name in its own copy of the request, and
  // everything after that, the final notice included, uses the new name.
  auto step12 = runtime::run_blocking([c, request, placement, listed, progress]() mutable -> Outcome<std::string> {
    if (placement == Placement::KeepBoth) {
      std::optional<std::string> failed;
      // `listed` is the set of rows handed over at the start, so the server is asked too: an item
      // added since then would not be among them.
      request.remote_name = free_remote_name(request.remote_name, request.is_dir, listed, [&](const std::string& name) {
        auto there = remote_item_exists(c, request.folder, name);
        if (!there) failed = there.error();
        return !there || *there;
      });
      if (failed) return std::unexpected(*failed);
    }
    if (request.is_dir) {
      // The folder goes up under the name it is given: its files' keys below that name.
      auto sent = s3::upload_folder(c, request.local, request.folder, {}, progress.get(), request.remote_name);
      if (!sent) return std::unexpected(sent.error());
      // `*sent` is the number that fills {n} in the notice.
      return fill_placeholders(tr("s3.uploaded_folder"),
                               {{"{n}", std::to_string(*sent)}, {"{name}", request.remote_name}});
    }
    const std::string key = remote_key(c, request.folder, request.remote_name);
    auto sent = s3::upload_file(c, request.local, s3::object_path(key), s3::job_options(c), progress.get());
    if (!sent) return std::unexpected(sent.error());
    return filled("s3.uploaded", {{"{name}", request.remote_name}});
  });
  auto done = co_await std::move(step12);
  // The message carries the transfer's id and no connection generation, so a transfer that
  // finishes after its connection was dropped can still be matched to its row.
  results->send(msg::TransferDone{std::move(done), std::move(id), transfer_id});
}

asio::awaitable<void> storage_download_task(Results results, StorageConnection c, std::string id, std::uint64_t transfer_id,
                                    DownloadRequest request, Placement placement,
                                    std::shared_ptr<s3::TransferProgress> progress, std::shared_ptr<PlacementGate> gate) {
  // The shared pointers are captured, not just the raw ones passed on below, so progress and gate
  // stay alive while the pool works even if the tab drops the transfer.
  auto step13 = runtime::run_blocking([c, request, placement, progress, gate]() -> Outcome<std::string> {
    if (request.folder_path) {
      // A folder's copy name is settled before the download starts, because its files are written
      // below that name; a single file gets its name only at the end.
      fs::path target = placement == Placement::KeepBoth ? free_local_path(request.target, true) : request.target;
      auto saved = s3::download_folder(c, *request.folder_path, target, {}, progress.get(), gate.get());
      if (!saved) return std::unexpected(saved.error());
      return fill_placeholders(tr("s3.saved_folder"), {{"{n}", std::to_string(*saved)},
                                                       {"{name}", request.entry.name},
                                                       {"{dir}", target.string()}});
    }
    auto placed = download_placed(c, request.entry, request.target, placement, progress.get(), *gate);
    if (!placed) return std::unexpected(placed.error());
    // The row's name and the file as written (its own name when a copy's was taken).
    return fill_placeholders(tr("s3.saved"), {{"{name}", request.entry.name}, {"{dir}", placed->string()}});
  });
  auto done = co_await std::move(step13);
  results->send(msg::TransferDone{std::move(done), std::move(id), transfer_id});
}

asio::awaitable<void> storage_speedtest_task(Results results, ActiveConnection active) {
  auto step14 = runtime::run_blocking([c = active.connection]() -> Outcome<SpeedTestResult> {
    // The probe runs with the connection's own parallel setting, so the rates describe that
    // setting.
    auto probed = s3::speed_probe(*c.store, c.prefix, kSpeedTestBytes, c.parallel);
    if (!probed) return std::unexpected(probed.error());
    // The fields are filled by position: bytes, upload, download. The two rates share a type, so a
    // swap would compile unnoticed.
    return SpeedTestResult{probed->bytes, probed->up_bps, probed->down_bps};
  });
  auto rates = co_await std::move(step14);
  results->send(msg::SpeedTested{std::move(rates), active.id, active.conn_gen});
}

asio::awaitable<void> autotune_task(Results results, ActiveConnection active) {
  auto step15 = runtime::run_blocking(
      [c = active.connection]() -> Outcome<std::pair<std::vector<AutotunePoint>, std::uint64_t>> {
        auto result = s3::autotune_parallelism(*c.store, c.prefix, kAutotuneBytes);
        if (!result) return std::unexpected(result.error());
        std::vector<AutotunePoint> points;
        // The samples are copied into the page's own point type in the order they were measured
        // in; the recommended value travels beside them as the second half of the pair.
        for (const auto& s : result->samples) points.push_back({s.parallelism, s.bytes_per_sec});
        return std::pair{std::move(points), static_cast<std::uint64_t>(result->recommended)};
      });
  auto tuned = co_await std::move(step15);
  results->send(msg::Autotuned{active.id, std::move(tuned), active.conn_gen});
}

asio::awaitable<void> new_folder_task(Results results, ActiveConnection active, std::string folder, std::string name) {
  auto step16 = runtime::run_blocking([c = active.connection, folder, name]() -> Outcome<std::string> {
    // Object stores have no real folders, so an empty ".keep" object makes the name appear. With
    // root "team", folder "docs" and name "new", the key is "team/docs/new/.keep", which
    // remote_item_exists later finds by its listing.
    auto put = c.store->put(s3::join_key_parts({c.prefix, folder, name, ".keep"}), std::string());
    if (!put) return std::unexpected(put.error());
    return fill_placeholders(tr("s3.folder_created"), {{"{name}", name}});
  });
  auto made = co_await std::move(step16);
  results->send(msg::OpDone{std::move(made), active.id, active.conn_gen});
}

asio::awaitable<void> rename_task(Results results, ActiveConnection active, StorageEntry entry, std::string name) {
  auto step17 = runtime::run_blocking([c = active.connection, entry, name]() -> Outcome<std::string> {
    const auto [parent, old_name] = s3::split_key_name(entry.key);
    (void)old_name;
    // The item stays in its parent: "docs/a.txt" renamed to "b.txt" gives "docs/b.txt". At the top
    // the parent is empty, and joining it would give "/b.txt". `name` must be a single name, since
    // a "/" in it would move the item to another folder.
    const std::string to = parent.empty() ? name : parent + "/" + name;
    if (auto moved = s3::rename_item(c, entry.key, to); !moved) return std::unexpected(moved.error());
    return fill_placeholders(tr("s3.renamed"), {{"{name}", name}});
  });
  auto renamed = co_await std::move(step17);
  results->send(msg::OpDone{std::move(renamed), active.id, active.conn_gen});
}

asio::awaitable<void> delete_task(Results results, ActiveConnection active, StorageEntry entry, std::string folder_path) {
  auto step18 = runtime::run_blocking([c = active.connection, entry, folder_path]() -> Outcome<std::string> {
    // A folder is removed by `folder_path` and its notice gives a count; a file is removed by its
    // entry's key and its notice gives the name.
    if (entry.is_dir) {
      auto n = s3::remove_folder(c, folder_path);
      if (!n) return std::unexpected(n.error());
      return fill_placeholders(tr("s3.deleted_n"), {{"{n}", std::to_string(*n)}});
    }
    // Drive gets the key with just the outer "/" trimmed, while the other backends get it through
    // s3::object_path.
    const std::string key = c.kind == s3::BackendKind::GoogleDrive ? std::string(core::trim(entry.key, "/"))
                                                                   : s3::object_path(entry.key);
    if (auto gone = c.store->remove(key); !gone) return std::unexpected(gone.error());
    return fill_placeholders(tr("s3.deleted"), {{"{name}", entry.name}});
  });
  auto removed = co_await std::move(step18);
  results->send(msg::OpDone{std::move(removed), active.id, active.conn_gen});
}

asio::awaitable<void> drive_sign_in_task(Results results, std::uint64_t editor_gen,
                                         std::function<bool(const std::string&)> open_url) {
  auto config = drive::drive_oauth_config();
  if (!config) {
    results->send(msg::DriveSignedIn{std::unexpected(config.error()), editor_gen});
    co_return;
  }
  // The sign-in is started on the executor this coroutine runs on and awaited there, not on the
  // blocking pool.
  auto start = drive::begin_drive_sign_in(co_await asio::this_coro::executor, *config);
  if (!start) {
    results->send(msg::DriveSignedIn{std::unexpected(start.error()), editor_gen});
    co_return;
  }
  // The address is sent before the browser is tried, so the page can show it even when no browser
  // opens.
  results->send(msg::DriveSignInStarted{start->url, editor_gen});
  if (open_url) {
    const std::string url = start->url;
    // The opener may block, hence the pool. It gets a copy of the address because `start` is moved
    // away below. Its answer is ignored: the user can still open the address by hand, so the wait
    // goes on.
    auto step19 = runtime::run_blocking([open_url, url] { return open_url(url); });
    (void)co_await std::move(step19);
  }
  auto waiting = drive::drive_sign_in(std::move(*start), *config);
  auto signed_in = co_await std::move(waiting);
  if (!signed_in) {
    results->send(msg::DriveSignedIn{std::unexpected(signed_in.error()), editor_gen});
    co_return;
  }
  // The token comes first and the e-mail second; both are strings, so the receiver has nothing but
  // the order to tell them apart.
  results->send(msg::DriveSignedIn{std::pair{std::move(signed_in->refresh_token), std::move(signed_in->email)}, editor_gen});
}

}  // namespace nilvo::gui::views::storage
