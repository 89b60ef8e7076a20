// The catalogue, the saved profiles, the connection test, bucket creation and the one
// connection of the storage routes.

#include "webd/storage/storage_routes.hpp"

#include "core/text.hpp"
#include "drive/client.hpp"
#include "drive/drive_store.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "s3/client.hpp"
#include "s3/providers.hpp"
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

struct FamilyTexts {
  std::string_view family, bucket_label, access_key_label, secret_label;
};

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

nlohmann::json profile_json(const s3::Profile& p) {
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
                        {"providerName", info ? info->name : std::string_view("S3")}};
}

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_space(text)); }

ProviderKind kind_of(std::string_view provider_id) {
  const auto* info = s3::parse_provider_id(provider_id);
  return info ? info->kind : ProviderKind::S3;
}

s3::ConnectOptions connect_options() {
  s3::ConnectOptions options;
  options.google_drive = drive::open_drive_store;
  return options;
}

// A local folder's profile names a folder the user picked (or one below it). Blocking.
std::expected<void, std::string> require_local_folder(const WebdState& state, const s3::Profile& profile) {
  if (kind_of(profile.provider_id) != ProviderKind::LocalMount) return {};
  const std::string folder = trimmed(profile.bucket);
  if (folder.empty()) return {};  // connect_profile refuses it with its own text
  if (auto picked = require_picked_dest_dir(state, folder); !picked)
    return std::unexpected(std::string(kUnpickedFolderText) + picked.error());
  return {};
}

std::expected<s3::Profile, std::string> find_saved(const std::string& id) {
  auto list = s3::load_profiles();
  if (!list) return std::unexpected(list.error());
  for (auto& p : *list)
    if (p.id == id) return std::move(p);
  return std::unexpected(std::string("no such integration"));
}

std::expected<std::string, std::string> saved_secret(const s3::Profile& profile) {
  auto secret = s3::load_secret(profile);
  if (!secret) return std::unexpected("could not read the saved secret: " + secret.error());
  return secret;
}

// --- profiles --------------------------------------------------------------------------------

asio::awaitable<net::Reply> profiles_route(std::shared_ptr<const WebdState>) {
  auto loading = blocking_step([] { return s3::load_profiles(); });
  auto list = co_await std::move(loading);
  if (!list) co_return storage_error_reply(list.error());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : *list) out.push_back(profile_json(p));
  co_return net::json_reply(http::status::ok, nlohmann::json{{"profiles", std::move(out)}});
}

asio::awaitable<net::Reply> save_route(std::shared_ptr<const WebdState> ws, SaveReq req) {
  auto st = ws->storage;
  const bool drive = kind_of(trimmed(req.provider)) == ProviderKind::GoogleDrive;
  if (trimmed(req.name).empty() || (!drive && trimmed(req.bucket).empty()))
    co_return storage_error_reply("Name and bucket are required.");
  s3::Profile profile = profile_from_save_req(req);
  std::string secret = req.secret;
  const bool update = !trimmed(req.id).empty();
  bool claimed = false;
  if (drive) {
    profile.bucket = "Google Drive";
    if (secret.empty()) {
      std::lock_guard lock(st->drive_mu);
      if (st->drive_signin.refresh_token) {
        secret = *st->drive_signin.refresh_token;
        claimed = true;
        if (profile.access_key.empty()) profile.access_key = st->drive_signin.email.value_or("");
      } else if (!update) {
        co_return storage_error_reply("Sign in with Google first.");
      }
    }
  }
  auto locking = ws->profile_write_lock->lock();
  auto guard = co_await std::move(locking);
  auto saving = blocking_step([ws, profile, secret, update]() -> std::expected<void, std::string> {
    if (auto local = require_local_folder(*ws, profile); !local) return local;
    return s3::update_profiles([&](std::vector<s3::Profile>& list) -> std::expected<void, std::string> {
      if (!update) {
        if (auto stored = s3::store_secret(profile, secret); !stored) return stored;
        list.push_back(profile);
        return {};
      }
      auto it = std::find_if(list.begin(), list.end(), [&](const s3::Profile& p) { return p.id == profile.id; });
      if (it == list.end()) return std::unexpected("no profile with id " + profile.id);
      if (!secret.empty()) {
        if (auto stored = s3::store_secret(profile, secret); !stored) return stored;
      }
      *it = profile;
      return {};
    });
  });
  auto saved = co_await std::move(saving);
  guard.unlock();
  if (!saved) co_return storage_error_reply(saved.error());
  if (claimed) {
    std::lock_guard lock(st->drive_mu);
    st->drive_signin.refresh_token.reset();
  }
  const bool disconnected = disconnect_profile(*st, profile.id);
  co_return net::json_reply(http::status::ok,
                            nlohmann::json{{"disconnected", disconnected}, {"id", profile.id}, {"ok", true}});
}

asio::awaitable<net::Reply> delete_route(std::shared_ptr<const WebdState> ws, IdReq req) {
  (void)disconnect_profile(*ws->storage, req.id);
  auto locking = ws->profile_write_lock->lock();
  auto guard = co_await std::move(locking);
  auto deleting = blocking_step([id = req.id]() -> std::expected<void, std::string> {
    std::optional<s3::Profile> removed;
    auto written = s3::update_profiles([&](std::vector<s3::Profile>& list) -> std::expected<void, std::string> {
      for (const auto& p : list)
        if (p.id == id && !removed) removed = p;
      std::erase_if(list, [&](const s3::Profile& p) { return p.id == id; });
      return {};
    });
    if (!written) return written;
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

// The settings a stored secret was saved for: the secret goes nowhere else.
bool same_destination(const s3::Profile& a, const s3::Profile& b) {
  return a.endpoint == b.endpoint && a.region == b.region && a.path_style == b.path_style &&
         a.allow_http == b.allow_http && a.provider_id == b.provider_id;
}

asio::awaitable<net::Reply> test_route(std::shared_ptr<const WebdState> ws, SaveReq req) {
  s3::Profile profile = profile_from_save_req(req);
  std::optional<std::string> typed;
  if (!req.secret.empty()) typed = req.secret;
  const bool saved_id = !trimmed(req.id).empty();
  if (!typed && !saved_id) {
    std::lock_guard lock(ws->storage->drive_mu);
    typed = ws->storage->drive_signin.refresh_token.value_or("");
  }
  auto testing = blocking_step([ws, profile, typed]() -> std::expected<void, std::string> {
    std::string secret;
    if (typed) {
      secret = *typed;
    } else {
      auto saved = find_saved(profile.id);
      if (!saved) return std::unexpected(saved.error());
      if (!same_destination(*saved, profile)) return std::unexpected(std::string(kRetypeSecretText));
      auto stored = s3::load_secret(*saved);
      if (!stored) return std::unexpected(stored.error());
      secret = std::move(*stored);
    }
    if (auto local = require_local_folder(*ws, profile); !local) return local;
    auto connection = s3::connect_profile(profile, secret, connect_options());
    if (!connection) return std::unexpected(connection.error());
    return drive_about(*connection);
  });
  auto tested = co_await std::move(testing);
  if (!tested) co_return storage_error_reply(tested.error());
  co_return net::json_reply(http::status::ok, nlohmann::json{{"ok", true}});
}

std::expected<void, std::string> create_bucket_for(const std::string& id) {
  auto profile = find_saved(id);
  if (!profile) return std::unexpected(profile.error());
  auto secret = saved_secret(*profile);
  if (!secret) return std::unexpected(secret.error());
  return s3::create_profile_bucket(*profile, std::move(*secret));
}

asio::awaitable<net::Reply> create_bucket_route(std::shared_ptr<const WebdState> ws, IdReq req) {
  auto creating = blocking_step([ws, id = req.id]() -> std::expected<void, std::string> {
    auto profile = find_saved(id);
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

enum class ConnectEnd { connected, failed, superseded };
struct ConnectOutcome {
  ConnectEnd end = ConnectEnd::failed;
  std::string error;
};

// Opens the profile: its record, its folder check, its secret, the connection and its first
// request. Blocking.
std::expected<StorageConnection, std::string> open_saved(const WebdState& ws, const std::string& id) {
  auto profile = find_saved(id);
  if (!profile) return std::unexpected(profile.error());
  if (auto local = require_local_folder(ws, *profile); !local) return std::unexpected(local.error());
  auto secret = saved_secret(*profile);
  if (!secret) return std::unexpected(secret.error());
  auto connection = s3::connect_profile(*profile, *secret, connect_options());
  if (!connection) return std::unexpected(connection.error());
  if (auto about = drive_about(*connection); !about) return std::unexpected(about.error());
  return connection;
}

asio::awaitable<std::expected<StorageConnection, std::string>> open_step(std::shared_ptr<const WebdState> ws,
                                                                        std::string id) {
  auto opening = blocking_step([ws, id] { return open_saved(*ws, id); });
  co_return co_await std::move(opening);
}

asio::awaitable<ConnectOutcome> connect_integration(std::string id, std::shared_ptr<const WebdState> ws,
                                                    std::uint64_t generation) {
  auto st = ws->storage;
  // The blocking work cannot be interrupted: it runs as a task of its own, and an abort of this
  // one ends the wait for it at once (its late outcome is dropped).
  auto ex = co_await asio::this_coro::executor;
  auto inner = runtime::spawn(ex, open_step(ws, id));
  auto joining = inner.join();
  auto joined = co_await std::move(joining);
  if (!joined) co_return ConnectOutcome{ConnectEnd::superseded, {}};
  auto opened = std::move(*joined);
  if (st->generation.load() != generation) co_return ConnectOutcome{ConnectEnd::superseded, {}};
  AbortHandle released;
  {
    std::lock_guard lock(st->pending_mu);
    if (st->pending && st->pending->generation == generation) {
      released = std::move(st->pending->abort);
      st->pending.reset();
    }
  }
  if (!opened) {
    std::lock_guard lock(st->last_error_mu);
    st->last_error = opened.error();
    co_return ConnectOutcome{ConnectEnd::failed, opened.error()};
  }
  std::optional<std::pair<std::string, StorageConnection>> dropped;
  {
    std::lock_guard lock(st->active_mu);
    if (st->generation.load() != generation) co_return ConnectOutcome{ConnectEnd::superseded, {}};
    dropped = std::move(st->active);
    st->active.emplace(id, std::move(*opened));
  }
  co_return ConnectOutcome{ConnectEnd::connected, {}};
}

net::HttpResponse cancelled_reply() {
  return net::json_reply(http::status::ok, nlohmann::json{{"cancelled", true}, {"ok", false}});
}

asio::awaitable<net::Reply> connect_route(std::shared_ptr<const WebdState> ws, IdReq req) {
  auto st = ws->storage;
  const std::uint64_t generation = st->generation.fetch_add(1) + 1;
  std::optional<PendingConnect> older;
  {
    std::lock_guard lock(st->pending_mu);
    older = std::move(st->pending);
    st->pending = PendingConnect{req.id, generation, {}};
  }
  if (older && older->abort) older->abort();
  {
    std::optional<std::pair<std::string, StorageConnection>> dropped;
    std::lock_guard lock(st->active_mu);
    dropped = std::move(st->active);
    st->active.reset();
  }
  {
    std::lock_guard lock(st->last_error_mu);
    st->last_error.reset();
  }
  auto ex = co_await asio::this_coro::executor;
  auto task = std::make_shared<runtime::Task<ConnectOutcome>>(
      runtime::spawn(ex, connect_integration(req.id, ws, generation)));
  {
    std::lock_guard lock(st->pending_mu);
    if (st->pending && st->pending->generation == generation) st->pending->abort = [task] { task->abort(); };
  }
  runtime::JoinResult<ConnectOutcome> joined = std::unexpected(runtime::JoinError::aborted);
  try {
    auto joining = task->join();
    joined = co_await std::move(joining);
  } catch (const std::exception& e) {
    co_return storage_error_reply(std::string("task: ") + e.what());
  }
  if (!joined) co_return cancelled_reply();
  switch (joined->end) {
    case ConnectEnd::connected:
      co_return net::json_reply(http::status::ok, nlohmann::json{{"id", req.id}, {"ok", true}});
    case ConnectEnd::superseded: co_return cancelled_reply();
    case ConnectEnd::failed: break;
  }
  co_return storage_error_reply(joined->error);
}

asio::awaitable<net::Reply> connect_cancel_route(std::shared_ptr<const WebdState> ws, AnyReq) {
  const bool cancelled = cancel_pending_connect(*ws->storage);
  co_return net::json_reply(http::status::ok, nlohmann::json{{"cancelled", cancelled}, {"ok", true}});
}

asio::awaitable<net::Reply> disconnect_route(std::shared_ptr<const WebdState> ws, AnyReq) {
  auto st = ws->storage;
  (void)cancel_pending_connect(*st);
  {
    std::optional<std::pair<std::string, StorageConnection>> dropped;
    std::lock_guard lock(st->active_mu);
    dropped = std::move(st->active);
    st->active.reset();
  }
  co_return net::json_reply(http::status::ok, nlohmann::json{{"ok", true}});
}

nlohmann::json state_json(StorageState& st) {
  std::optional<std::string> connected, connecting, error;
  {
    std::lock_guard lock(st.active_mu);
    if (st.active) connected = st.active->first;
  }
  {
    std::lock_guard lock(st.pending_mu);
    if (st.pending) connecting = st.pending->id;
  }
  {
    std::lock_guard lock(st.last_error_mu);
    if (st.last_error && !st.last_error->empty()) error = st.last_error;
  }
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"connectedId", text(connected)},
                        {"connecting", connecting.has_value()},
                        {"connectingId", text(connecting)},
                        {"error", text(error)},
                        {"missing", error && s3::is_missing_bucket_error(*error)}};
}

}  // namespace

s3::Profile profile_from_save_req(const SaveReq& req) {
  s3::Profile p = trimmed(req.id).empty() ? s3::new_profile({}, {}) : s3::Profile{};
  if (!trimmed(req.id).empty()) p.id = trimmed(req.id);
  p.name = trimmed(req.name);
  p.provider_id = trimmed(req.provider);
  p.endpoint = trimmed(req.endpoint);
  p.region = trimmed(req.region);
  p.bucket = trimmed(req.bucket);
  p.access_key = trimmed(req.access_key);
  p.prefix = std::string(core::trim(trimmed(req.prefix), "/"));
  p.path_style = req.path_style;
  p.allow_http = req.allow_http;
  p.checksum = req.checksum;
  return p;
}

nlohmann::json provider_catalogue_json() {
  const bool drive_ready = drive::drive_oauth_config().has_value();
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : s3::provider_catalogue()) {
    if (p.planned) continue;
    if (p.kind == ProviderKind::GoogleDrive && !drive_ready) continue;
    out.push_back(provider_json(p));
  }
  return out;
}

std::expected<void, std::string> drive_about(const StorageConnection& connection) {
  if (connection.kind == s3::BackendKind::GoogleDrive) return connection.store->check();
  auto listed = connection.store->list(connection.prefix.empty() ? std::string() : connection.prefix + "/", "/");
  if (!listed) return std::unexpected(listed.error());
  return {};
}

void add_storage_profile_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto get = http::verb::get;
  const auto post = http::verb::post;
  routes.add(get, "/api/s3/providers", {[](net::RequestContext&) -> asio::awaitable<net::Reply> {
    co_return net::json_reply(http::status::ok, nlohmann::json{{"providers", provider_catalogue_json()}});
  }});
  routes.add(get, "/api/s3/profiles", {[state](net::RequestContext&) -> asio::awaitable<net::Reply> {
    auto listing = profiles_route(state);
    co_return co_await std::move(listing);
  }});
  routes.add(get, "/api/s3/state", {[state](net::RequestContext&) -> asio::awaitable<net::Reply> {
    co_return net::json_reply(http::status::ok, state_json(*state->storage));
  }});
  routes.add(post, "/api/s3/save", json_post_route<SaveReq>(state, save_route));
  routes.add(post, "/api/s3/delete", json_post_route<IdReq>(state, delete_route));
  routes.add(post, "/api/s3/test", json_post_route<SaveReq>(state, test_route));
  routes.add(post, "/api/s3/create-bucket", json_post_route<IdReq>(state, create_bucket_route));
  routes.add(post, "/api/s3/connect", json_post_route<IdReq>(state, connect_route));
  routes.add(post, "/api/s3/connect-cancel", json_post_route<AnyReq>(state, connect_cancel_route));
  routes.add(post, "/api/s3/disconnect", json_post_route<AnyReq>(state, disconnect_route));
}

}  // namespace nilvo::webd
