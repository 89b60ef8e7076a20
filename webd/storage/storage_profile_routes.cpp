// The catalogue, the saved profiles, the connection test, bucket creation and the one
// connection of the storage routes.

#include "webd/storage/storage_routes.hpp"

#include "core/text.hpp"
#include "drive/client.hpp"
#include "drive/drive_store.hpp"
#include "runtime/blocking_pool.hpp"
#include "s3/bucket_names.hpp"
#include "s3/client.hpp"
#include "s3/providers.hpp"
#include "s3/sigv4.hpp"
#include "s3/storage_connect.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/transfers/picked_dest.hpp"
#include "webd/storage/storage_handler.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <filesystem>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;
using s3::ProviderKind;

namespace {

// The members view string literals, which live as long as the program, so copies of this struct
// can be passed around freely.
struct FamilyTexts {
  std::string_view family, bucket_label, access_key_label, secret_label;
};

// Wording per provider kind. Other leaves the switch and takes the final return, so it shares the
// "drive" family with Google Drive but keeps the plain bucket and key labels. That return also
// covers a value outside the enum.
FamilyTexts family_texts(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::S3: return {"bucket", "Bucket", "Access key", "Secret key"};
    case ProviderKind::AzureBlob: return {"blob", "Container", "Account name", "Account key"};
    case ProviderKind::Gcs: return {"cloud", "Bucket", "Access key", "Service account JSON"};
    case ProviderKind::LocalMount: return {"folder", "Folder path", "Access key", "Secret key"};
    case ProviderKind::GoogleDrive: return {"drive", "Drive", "Google account", "Google sign-in"};
    case ProviderKind::Other: break;
  }
  return {"drive", "Bucket", "Access key", "Secret key"};
}

// The "needs" flags for keys and credentials come from the kind. A local mount needs neither; Gcs
// needs credentials but no access key, as its secret is a multi-line JSON; Google Drive needs
// credentials, which come through "oauth".
nlohmann::json provider_json(const s3::ProviderInfo& p) {
  const auto texts = family_texts(p.kind);
  return nlohmann::json{{"accessKeyLabel", texts.access_key_label},
                        {"brand", p.brand},
                        {"bucketLabel", texts.bucket_label},
                        {"endpoint", p.endpoint_template},
                        {"family", texts.family},
                        {"id", p.id},
                        {"name", p.name},
                        {"needsAccessKey", p.kind == ProviderKind::S3 || p.kind == ProviderKind::AzureBlob},
                        {"needsCredentials", p.kind != ProviderKind::LocalMount},
                        {"needsEndpoint", p.needs_endpoint},
                        {"needsRegion", p.needs_region},
                        {"oauth", p.kind == ProviderKind::GoogleDrive},
                        {"pathStyle", p.path_style},
                        {"secretLabel", texts.secret_label},
                        {"secretMultiline", p.kind == ProviderKind::Gcs},
                        {"supportsChecksum", p.kind == ProviderKind::S3}};
}

// Built member by member, so a field added to s3::Profile stays out of the reply until it is
// listed here. The test counts 14 members and fails when one is added.
nlohmann::json profile_json(const s3::Profile& p) {
  // Null when the catalogue does not know the id. The profile is listed all the same, with a
  // default brand colour, the "bucket" family and the name "S3".
  const auto* info = s3::parse_provider_id(p.provider_id);
  return nlohmann::json{{"accessKey", p.access_key},
                        {"allowHttp", p.allow_http},
                        {"brand", info ? info->brand : std::string_view("#6b7280")},
                        {"bucket", p.bucket},
                        {"checksum", p.checksum},
                        {"endpoint", p.endpoint},
                        {"family", info ? family_texts(info->kind).family : std::string_view("bucket")},
                        {"id", p.id},
                        {"name", p.name},
                        {"pathStyle", p.path_style},
                        {"prefix", p.prefix},
                        {"provider", p.provider_id},
                        {"providerName", info ? info->name : std::string_view("S3")},
                        {"region", p.region}};
}

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_space(text)); }

// An unknown provider id is handled as S3, the same fallback profile_json shows.
ProviderKind kind_of(std::string_view provider_id) {
  const auto* info = s3::parse_provider_id(provider_id);
  return info ? info->kind : ProviderKind::S3;
}

// Hands connect_profile the function that opens a Google Drive store. The connection test and
// open_saved both use these options, so a profile that passes the test is opened the same way
// later.
s3::ConnectOptions connect_options() {
  s3::ConnectOptions options;
  options.google_drive = drive::open_drive_store;
  return options;
}

// A local folder's profile names a folder the user picked (or one below it). Blocking.
std::expected<void, std::string> require_local_folder(const WebdState& state, const s3::Profile& profile) {
  // For the other kinds the bucket is not a path, so there is nothing to check.
  if (kind_of(profile.provider_id) != ProviderKind::LocalMount) return {};
  const std::string folder = trimmed(profile.bucket);
  if (folder.empty()) return {};  // connect_profile refuses it with its own text
  // The folder need not exist yet: a "nas" that is still to be created below a picked folder
  // passes. On a refusal the picked check's own error follows the fixed text.
  if (auto picked = require_picked_dest_dir(state, folder); !picked)
    return std::unexpected(std::string(kUnpickedFolderText) + picked.error());
  return {};
}

std::expected<std::string, std::string> saved_secret(const s3::Profile& profile) {
  auto secret = s3::load_secret(profile);
  if (secret) return secret;
  // A secret is kept for the endpoint it was saved for: an endpoint that cannot be addressed is
  // the profile's fault, told as itself, not as an unreadable secret.
  if (auto endpoint = s3::endpoint_url(profile); !endpoint) return std::unexpected(endpoint.error());
  // The endpoint is fine here, so the store's own reason follows the prefix, as in "could not read
  // the saved secret: OS keychain: no matching keychain item".
  return std::unexpected("could not read the saved secret: " + secret.error());
}

// --- profiles --------------------------------------------------------------------------------

asio::awaitable<net::Reply> s3_profiles_handler(std::shared_ptr<const WebdState>) {
  auto loading = blocking_step([] { return s3::load_profiles(); });
  auto list = co_await std::move(loading);
  if (!list) co_return storage_error_reply(list.error());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : *list) out.push_back(profile_json(p));
  co_return net::json_reply(http::status::ok, nlohmann::json{{"profiles", std::move(out)}});
}

// Checks the request, fills in what Drive leaves blank, writes the profile under the write lock
// and only then touches the shared connection state. A failed write therefore returns with the
// Drive sign-in and the open connection as they were.
asio::awaitable<net::Reply> s3_save_handler(std::shared_ptr<const WebdState> ws, SaveReq req) {
  auto st = ws->storage;
  const bool drive = kind_of(trimmed(req.provider)) == ProviderKind::GoogleDrive;
  // Drive has no bucket to name, so a blank one is accepted for it and replaced below. The name is
  // required for every kind.
  if (trimmed(req.name).empty() || (!drive && trimmed(req.bucket).empty()))
    co_return storage_error_reply("Name and bucket are required.");
  s3::Profile profile = profile_from_save_req(req);
  // Sees the bucket as it was sent; the fixed name a Drive profile gets below does not pass
  // through this check.
  if (auto bad = s3::profile_bucket_error(profile)) co_return storage_error_reply(*bad);
  std::string secret = req.secret;
  // An id of blanks means a new profile: profile_from_save_req gives it a fresh id and it goes to
  // add_profile. Any other id goes to update_profile, which answers "no profile with id gone" when
  // "gone" is not saved.
  const bool update = !trimmed(req.id).empty();
  bool claimed = false;
  if (drive) {
    profile.bucket = "Google Drive";
    if (secret.empty()) {
      // The token is used here but dropped only after the write, so a save that fails can be
      // repeated without signing in again.
      if (auto grant = s3::peek_drive_grant(*st)) {
        secret = std::move(grant->refresh_token);
        claimed = true;
        // An account sent in the request wins over the one that signed in.
        if (profile.access_key.empty()) profile.access_key = std::move(grant->email);
      } else if (!update) {
        // Only a new profile must have a grant. An update goes on with the empty secret, which
        // update_profile takes as "keep the stored one".
        co_return storage_error_reply("Sign in with Google first.");
      }
    }
  }
  // Saves and deletes in this daemon take this lock in turn. It is awaited before the blocking
  // step starts, so a queued request waits as a coroutine.
  auto locking = ws->profile_write_lock->lock();
  auto guard = co_await std::move(locking);
  // Everything is captured by value, so the step works on its own copies and not on the
  // coroutine's locals.
  auto saving = blocking_step([ws, profile, secret, update]() -> std::expected<void, std::string> {
    // Checked in the same step and ahead of the write, so an unpicked folder is refused before the
    // profile or its secret is stored.
    if (auto local = require_local_folder(*ws, profile); !local) return local;
    return update ? s3::update_profile(profile, secret) : s3::add_profile(profile, secret);
  });
  auto saved = co_await std::move(saving);
  // The lock is for the profile list only; the connection state used below has its own guards.
  guard.unlock();
  if (!saved) co_return storage_error_reply(saved.error());
  // Only a token this save used is dropped. When the request brought its own secret, the waiting
  // sign-in stays.
  if (claimed) s3::drop_drive_token(*st);
  // An open connection still has the settings it was opened with, so saving its profile closes it,
  // even if nothing changed. For a new profile the id is fresh and this is false.
  const bool disconnected = s3::disconnect_profile(*st, profile.id);
  co_return net::json_reply(http::status::ok,
                            nlohmann::json{{"disconnected", disconnected}, {"id", profile.id}, {"ok", true}});
}

// Closes the profile's connection first, then removes the record and last the secret. The id is
// compared byte for byte: " x" does not delete "x", and the answer is ok all the same.
asio::awaitable<net::Reply> s3_delete_handler(std::shared_ptr<const WebdState> ws, IdReq req) {
  (void)s3::disconnect_profile(*ws->storage, req.id);
  auto locking = ws->profile_write_lock->lock();
  auto guard = co_await std::move(locking);
  auto deleting = blocking_step([id = req.id]() -> std::expected<void, std::string> {
    // Keeps the stored record for remove_secret, since the record is no longer in the list when
    // the secret's turn comes.
    std::optional<s3::Profile> removed;
    auto written = s3::update_profiles([&](std::vector<s3::Profile>& list) -> std::expected<void, std::string> {
      // Should an id occur twice, the first record is the one kept, while the erase below takes
      // them all out.
      for (const auto& p : list)
        if (p.id == id && !removed) removed = p;
      std::erase_if(list, [&](const s3::Profile& p) { return p.id == id; });
      return {};
    });
    // The secret goes only once the shorter list is written. If the write fails, the profile is
    // still listed and still has its secret.
    if (!written) return written;
    // With no such record a profile holding just the id is used, so a removal is tried anyway. Its
    // result is ignored and the delete still succeeds.
    s3::Profile target;
    target.id = id;
    (void)s3::remove_secret(removed ? *removed : target);
    return {};
  });
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return storage_error_reply(deleted.error());
  co_return net::json_reply(http::status::ok, nlohmann::json{{"ok", true}});
}

// --- the connection test and bucket creation ---------------------------------------------------

asio::awaitable<net::Reply> s3_test_handler(std::shared_ptr<const WebdState> ws, SaveReq req) {
  s3::Profile profile = profile_from_save_req(req);
  // Stays empty when the request has an id but no secret; the blocking step then looks up the
  // stored one.
  std::optional<std::string> typed;
  if (!req.secret.empty()) typed = req.secret;
  const bool saved_id = !trimmed(req.id).empty();
  if (!typed && !saved_id) {
    auto grant = s3::peek_drive_grant(*ws->storage);
    typed = grant ? std::move(grant->refresh_token) : std::string();
  }
  auto testing = blocking_step([ws, profile, typed]() -> std::expected<void, std::string> {
    std::string secret;
    if (typed) {
      secret = *typed;
    } else {
      // Compares the request with the saved profile before giving out its secret. A changed
      // endpoint or path style is answered with "type the secret again to test changed settings",
      // and nothing is sent to the new address.
      auto stored = s3::stored_secret_for(profile);
      if (!stored) return std::unexpected(stored.error());
      secret = std::move(*stored);
    }
    if (auto local = require_local_folder(*ws, profile); !local) return local;
    auto connection = s3::connect_profile(profile, secret, connect_options());
    if (!connection) return std::unexpected(connection.error());
    // Sends the first request of the connection, for S3 as well as for Drive, so that a wrong key
    // or a missing bucket shows up in the test.
    return drive_about(*connection);
  });
  auto tested = co_await std::move(testing);
  if (!tested) co_return storage_error_reply(tested.error());
  co_return net::json_reply(http::status::ok, nlohmann::json{{"ok", true}});
}

// Blocking. Returns the first failure of the three steps, so an unknown id reads "no such
// integration" and the provider is not asked.
std::expected<void, std::string> create_bucket_for(const std::string& id) {
  auto profile = s3::saved_profile(id);
  if (!profile) return std::unexpected(profile.error());
  auto secret = saved_secret(*profile);
  if (!secret) return std::unexpected(secret.error());
  return s3::create_profile_bucket(*profile, std::move(*secret));
}

asio::awaitable<net::Reply> create_bucket_handler(std::shared_ptr<const WebdState> ws, IdReq req) {
  auto creating = blocking_step([ws, id = req.id]() -> std::expected<void, std::string> {
    auto profile = s3::saved_profile(id);
    // A failed lookup is not answered here: create_bucket_for loads the profile again and returns
    // that error itself.
    if (profile) {
      if (auto local = require_local_folder(*ws, *profile); !local) return local;
    }
    return create_bucket_for(id);
  });
  auto created = co_await std::move(creating);
  if (!created) co_return storage_error_reply(created.error());
  co_return net::json_reply(http::status::ok, nlohmann::json{{"ok", true}});
}

// --- the connection ----------------------------------------------------------------------------

// Opens the profile: its record, its folder check, its secret, the connection and its first
// request. Blocking.
std::expected<StorageConnection, std::string> open_saved(const WebdState& ws, const std::string& id) {
  auto profile = s3::saved_profile(id);
  if (!profile) return std::unexpected(profile.error());
  // The picked folders belong to the running daemon while the profile is kept on disk, so a folder
  // accepted at save time is checked again at every opening.
  if (auto local = require_local_folder(ws, *profile); !local) return std::unexpected(local.error());
  auto secret = saved_secret(*profile);
  if (!secret) return std::unexpected(secret.error());
  auto connection = s3::connect_profile(*profile, *secret, connect_options());
  if (!connection) return std::unexpected(connection.error());
  // A connection whose first request fails is not returned, so a missing bucket makes the connect
  // itself fail.
  if (auto about = drive_about(*connection); !about) return std::unexpected(about.error());
  return connection;
}

// Carries no "error" member: that is how the page tells a superseded connect from a failed one, as
// both have "ok" false.
net::HttpResponse cancelled_reply() {
  return net::json_reply(http::status::ok, nlohmann::json{{"cancelled", true}, {"ok", false}});
}

asio::awaitable<net::Reply> s3_connect_handler(std::shared_ptr<const WebdState> ws, IdReq req) {
  // The closure owns copies of the state pointer and the id. A cancelled connect is answered at
  // once while open_saved may still be waiting for the storage, so it must not refer to this
  // coroutine's frame.
  auto connecting = s3::connect_storage(ws->storage, req.id, [ws, id = req.id] { return open_saved(*ws, id); });
  const auto outcome = co_await std::move(connecting);
  switch (outcome.end) {
    case s3::ConnectEnd::connected:
      co_return net::json_reply(http::status::ok, nlohmann::json{{"id", req.id}, {"ok", true}});
    case s3::ConnectEnd::superseded: co_return cancelled_reply();
    case s3::ConnectEnd::failed: break;
  }
  co_return storage_error_reply(outcome.error);
}

// Succeeds whether or not an attempt was pending; "cancelled" tells which it was.
asio::awaitable<net::Reply> s3_connect_cancel_handler(std::shared_ptr<const WebdState> ws, AnyReq) {
  const bool cancelled = s3::cancel_pending_connect(*ws->storage);
  co_return net::json_reply(http::status::ok, nlohmann::json{{"cancelled", cancelled}, {"ok", true}});
}

asio::awaitable<net::Reply> s3_disconnect_handler(std::shared_ptr<const WebdState> ws, AnyReq) {
  (void)s3::cancel_pending_connect(*ws->storage);
  // Comes after the cancel: the other way round, a pending attempt could finish between the two
  // calls and leave a connection open after the disconnect.
  s3::close_connection(*ws->storage);
  co_return net::json_reply(http::status::ok, nlohmann::json{{"ok", true}});
}

// All five members come from one view, so "connecting" and "connectingId" cannot disagree within a
// reply.
nlohmann::json state_json(s3::StorageState& st) {
  const auto view = s3::connection_view(st);
  // An absent value is sent as null, so the reply has the same members in every state.
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"connectedId", text(view.connected_id)},
                        {"connecting", view.connecting_id.has_value()},
                        {"connectingId", text(view.connecting_id)},
                        {"error", text(view.error)},
                        {"missing", view.error && s3::is_missing_bucket_error(*view.error)}};
}

asio::awaitable<net::Reply> s3_providers_handler(std::shared_ptr<const WebdState>) {
  co_return net::json_reply(http::status::ok, nlohmann::json{{"providers", provider_catalogue_json()}});
}

asio::awaitable<net::Reply> s3_state_handler(std::shared_ptr<const WebdState> ws) {
  co_return net::json_reply(http::status::ok, state_json(*ws->storage));
}

}  // namespace

// "missing" is worked out from the text alone, so rewording a missing-bucket error means changing
// is_missing_bucket_error with it.
net::HttpResponse storage_error_reply(std::string_view text) {
  return net::json_reply(http::status::ok, nlohmann::json{{"error", std::string(text)},
                                                          {"missing", s3::is_missing_bucket_error(text)},
                                                          {"ok", false}});
}

// The secret is left out on purpose of the profile's fields; callers pass req.secret on beside the
// profile.
s3::Profile profile_from_save_req(const SaveReq& req) {
  return s3::profile_from_fields({.id = req.id,
                                  .name = req.name,
                                  .provider_id = req.provider,
                                  .endpoint = req.endpoint,
                                  .region = req.region,
                                  .bucket = req.bucket,
                                  .access_key = req.access_key,
                                  .prefix = req.prefix,
                                  .path_style = req.path_style,
                                  .allow_http = req.allow_http,
                                  .checksum = req.checksum});
}

nlohmann::json provider_catalogue_json() {
  // Asked on each call, so Drive appears as soon as its client is configured, without a restart:
  // in the test 12 providers become 13.
  const bool drive_ready = drive::drive_oauth_config().has_value();
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : s3::provider_catalogue()) {
    if (p.planned) continue;
    if (p.kind == ProviderKind::GoogleDrive && !drive_ready) continue;
    out.push_back(provider_json(p));
  }
  return out;
}

// The type given to json_post_route sets which bodies are refused before the handler runs. AnyReq
// takes any JSON value, even "[]" for a disconnect, while IdReq and SaveReq insist on their
// required fields.
void add_storage_profile_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto get = http::verb::get;
  const auto post = http::verb::post;
  routes.add(get, "/api/s3/providers", state_route(state, s3_providers_handler));
  routes.add(get, "/api/s3/profiles", state_route(state, s3_profiles_handler));
  routes.add(get, "/api/s3/state", state_route(state, s3_state_handler));
  routes.add(post, "/api/s3/save", json_post_route<SaveReq>(state, s3_save_handler));
  routes.add(post, "/api/s3/delete", json_post_route<IdReq>(state, s3_delete_handler));
  routes.add(post, "/api/s3/test", json_post_route<SaveReq>(state, s3_test_handler));
  routes.add(post, "/api/s3/create-bucket", json_post_route<IdReq>(state, create_bucket_handler));
  routes.add(post, "/api/s3/connect", json_post_route<IdReq>(state, s3_connect_handler));
  routes.add(post, "/api/s3/connect-cancel", json_post_route<AnyReq>(state, s3_connect_cancel_handler));
  routes.add(post, "/api/s3/disconnect", json_post_route<AnyReq>(state, s3_disconnect_handler));
}

}  // namespace nilvo::webd
