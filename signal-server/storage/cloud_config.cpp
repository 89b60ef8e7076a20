// Hosted storage: plans and their limits, and the state built once at start-up.
#include "signal-server/storage/cloud.hpp"

#include "core/atomic_file.hpp"
#include "core/plan.hpp"
#include "core/strict_json.hpp"
#include "signal-server/hub_auth.hpp"
#include "signal-server/hub_log.hpp"

#include <filesystem>
#include <system_error>

namespace nilvo::signal_server {

// Plan's members are the tiers 0 to 3 of core::plan_tier, in order.
std::string_view plan_key(Plan plan) { return core::plan_tier_name(static_cast<std::uint8_t>(plan)); }

// The cast relies on Plan's values being the tier numbers. egress_check uses this to turn the plan
// text stored in cloud_usage back into a Plan.
Plan parse_plan(std::string_view text) { return static_cast<Plan>(core::plan_tier(text)); }

// The keys are the ones parse_cloud_limits reads, so a rename has to be made in both. ordered_json
// keeps them in the order they are set here.
nlohmann::ordered_json limits_json(const CloudLimits& limits) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["egressBytes"] = limits.egress_bytes;
  j["ingressBytes"] = limits.ingress_bytes;
  j["storageBytes"] = limits.storage_bytes;
  return j;
}

CloudLimits builtin_plan_limits(Plan plan) {
  // The ull suffix keeps the products in 64 bits: 100 * GiB is 107374182400, past the range of a
  // 32-bit integer.
  constexpr std::uint64_t GiB = 1ull << 30;
  constexpr std::uint64_t TiB = 1ull << 40;
  switch (plan) {
    case Plan::Basic: return {100 * GiB, 500 * GiB, 500 * GiB};
    case Plan::Premium: return {TiB, 2 * TiB, 2 * TiB};
    case Plan::Max: return {5 * TiB, 10 * TiB, 10 * TiB};
    // Free shares the return below with a value that is no member of Plan, so an unexpected number
    // gets the smallest limits.
    case Plan::Free: break;
  }
  // 1 and not 0, because 0 means no limit to egress_check and still_fits. With an egress limit of
  // 1, a 2-byte download gives a total of 2 > 1 and is refused.
  return {1, 1, 10 * GiB};
}

// Reads an object of plan name to limits. It is all or nothing: the first bad member fails the
// whole text, and the members read before it are dropped. Names are not compared with the known
// plans; one that plan_key never gives is kept but never looked up.
std::expected<std::map<std::string, CloudLimits>, std::string> parse_cloud_limits(std::string_view text) {
  auto node = core::parse_json_strict(text);
  if (!node) return std::unexpected(node.error().text());
  if (!node->is_object()) return std::unexpected("invalid type: " + node->unexpected() + ", expected a map");
  std::map<std::string, CloudLimits> out;
  for (const auto& member : node->members) {
    CloudLimits limits;
    core::JsonStructSpec spec{.name = "CloudLimits", .allow_array_form = true};
    auto read = core::read_struct(member.value, spec,
                                  {core::required_field("storageBytes", limits.storage_bytes),
                                   core::required_field("ingressBytes", limits.ingress_bytes),
                                   core::required_field("egressBytes", limits.egress_bytes)});
    // The member's key goes in front of the error, so the log names the plan whose limits are
    // wrong.
    if (!read) return std::unexpected(member.key + ": " + read.error().text_with_path());
    out[member.key] = limits;  // a plan named twice keeps the later value
  }
  return out;
}

// An override replaces the built-in limits as a whole; the two are never merged field by field.
CloudLimits plan_limits(const CloudState& cloud, Plan plan) {
  if (!cloud.limit_overrides.empty()) {
    auto it = cloud.limit_overrides.find(std::string(plan_key(plan)));
    if (it != cloud.limit_overrides.end()) return it->second;
  }
  return builtin_plan_limits(plan);
}

namespace {

void cloud_log(std::string line) { hub_log(runtime::EventLevel::warning, std::move(line)); }

// Gives null both when nothing is configured and when opening fails; only a failure is logged. A
// folder wins over S3: with dir set, the S3 settings are not looked at, even if the folder cannot
// be opened.
std::shared_ptr<ObjectStore> open_configured_store(const CloudSettings& settings) {
  if (settings.dir) {
    // The operator's folder keeps its mode; one made here is private, as the objects in it.
    std::error_code ec;
    // With ec passed, a failed lookup does not throw but counts as not existing, and
    // ensure_private_dir then decides.
    if (!std::filesystem::exists(*settings.dir, ec)) {
      if (auto made = core::ensure_private_dir(*settings.dir); !made) {
        cloud_log("nilvo-signal: cloud: create " + *settings.dir + ": " + made.error().code.message() + " (cloud disabled)");
        return nullptr;
      }
    }
    auto store = open_local_store(*settings.dir);
    if (!store) {
      cloud_log("nilvo-signal: cloud: local backend: " + store.error() + " (cloud disabled)");
      return nullptr;
    }
    return std::move(*store);
  }
  if (!settings.s3_endpoint) return nullptr;
  // Has to come before the store is opened, as both optionals are dereferenced there.
  if (!settings.s3_key || !settings.s3_secret) {
    cloud_log("nilvo-signal: cloud: NILVO_CLOUD_S3_ENDPOINT is set but NILVO_CLOUD_S3_KEY/SECRET are not (cloud disabled)");
    return nullptr;
  }
  auto store = open_s3_store(S3StoreSettings{.endpoint = *settings.s3_endpoint,
                                             .region = settings.s3_region,
                                             .bucket = settings.s3_bucket,
                                             .access_key = *settings.s3_key,
                                             .secret_key = *settings.s3_secret});
  if (!store) {
    cloud_log("nilvo-signal: cloud: s3 backend: " + store.error() + " (cloud disabled)");
    return nullptr;
  }
  return std::move(*store);
}

}  // namespace

// Null means that cloud storage is off. The store is opened first, so the missing database is
// reported only to an operator who configured a store.
std::shared_ptr<CloudState> cloud_config_from_settings(const CloudSettings& settings, std::shared_ptr<pg::Pool> pool) {
  auto store = open_configured_store(settings);
  if (!store) return nullptr;
  if (!pool) {
    cloud_log("nilvo-signal: cloud: backend configured but NILVO_PG is not \u2014 accounting is required, cloud storage DISABLED");
    return nullptr;
  }
  auto cloud = std::make_shared<CloudState>();
  cloud->store = std::move(store);
  cloud->pool = std::move(pool);
  if (settings.limits) {
    auto parsed = parse_cloud_limits(*settings.limits);
    if (parsed) {
      cloud->limit_overrides = std::move(*parsed);
    } else {
      // Bad limits do not turn storage off: limit_overrides stays empty and plan_limits falls back
      // to the built-in values.
      cloud_log("nilvo-signal: cloud: bad NILVO_CLOUD_LIMITS: " + parsed.error() + " (ignored)");
    }
  }
  // Set before the log line below, which reads it.
  cloud->public_url = settings.public_url;
  hub_log(runtime::EventLevel::info,
          "nilvo-signal: cloud storage ENABLED (share links at " +
              (cloud->public_url.empty() ? std::string("http://<the hub's address>/storage") : cloud->public_url) +
              "/s/\u2026)");
  cloud->fixed_part_size = settings.fixed_part_size;
  cloud->part_limiter.user_limit = settings.inflight_parts_user;
  cloud->part_limiter.global_limit = settings.inflight_parts_global;
  return cloud;
}

std::shared_ptr<CloudState> cloud_config_from_env(std::shared_ptr<pg::Pool> pool) {
  return cloud_config_from_settings(cloud_settings_from_env(), std::move(pool));
}

}  // namespace nilvo::signal_server
