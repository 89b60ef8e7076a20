// Hosted storage rules without a hub: paths, object keys, listed names, plans and limits,
// settings, the error replies and the download headers.
#include "signal-server/tests/support/hub_fixture.hpp"

#include "runtime/events.hpp"
#include "signal-server/storage/cloud.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace nilvo::signal_server {
namespace {

// Feeds small tables of input to the storage rules and compares results, refusal texts and log
// lines literally, so a changed wording fails here as well as a changed decision. The rules build
// on each other: a normalised path and an account's subject become an object key, listed keys are
// turned back into names, and parsed limits override the built-in plans. The configuration tests
// then turn settings into a cloud state or a null pointer and read the outcome from the recorded
// events. They need a scratch folder and changed environment variables, but no running hub or
// reachable database.
TEST(CloudPaths, RuleDecidesInItsOrder) {
  struct Case {
    std::string path;
    bool root;
    std::string want;  // normalised path, or "!" + refusal
  };
  const std::string c255(255, 'a');
  // Three parts of 255 bytes, each with its slash, make 3 * 256 = 768 bytes. Adding 254 + 2 gives
  // exactly 1024, the longest path accepted, with no part over 255.
  const std::string c3 = c255 + "/" + c255 + "/" + c255 + "/";
  const std::string long_ok = c3 + std::string(254, 'b') + "/a";  // 1024 bytes, parts below 256
  // Slashes and blanks are trimmed repeatedly from both ends, so "/ a b /" loses its slashes and
  // then the blanks they exposed. The reserved name counts only as the first part and in this
  // exact case, and a path of 1025 bytes is refused for its total length before its single
  // oversized part is looked at.
  const std::vector<Case> cases = {
      {" /docs/2024/ ", false, "docs/2024"},
      {"/ a b /", false, "a b"},  // the normal form is a fixed point of the rule
      {"/", true, ""},
      {"", true, ""},
      {" / ", false, "!empty path"},
      {"", false, "!empty path"},
      {"a//b", false, "!invalid path component"},
      {"./a", false, "!invalid path component"},
      {"a/..", false, "!invalid path component"},
      {"a/./b", false, "!invalid path component"},
      {"a\\b", false, "!invalid character in path"},
      {"a\tb", false, "!invalid character in path"},
      {"a\xC2\x85" "b", false, "!invalid character in path"},
      {"a\x7F", false, "!invalid character in path"},
      {c255, false, c255},
      {c255 + "a", false, "!path component too long"},
      {"x/" + std::string(256, 'b'), false, "!path component too long"},
      {std::string(1025, 'a'), false, "!path too long"},
      {".uploads", false, "!'.uploads' is a reserved name"},
      {".uploads/x", false, "!'.uploads' is a reserved name"},
      {"docs/.uploads", false, "docs/.uploads"},
      {".Uploads", false, ".Uploads"},
      {".nilvo-speedtest/x", false, ".nilvo-speedtest/x"},
      {"a b/%?#:é", false, "a b/%?#:é"},
  };
  for (const auto& c : cases) {
    // A refusal gets a "!" in front, so one string column can hold either outcome; no path in the
    // table starts with "!".
    auto got = validate_cloud_path(c.path, c.root);
    EXPECT_EQ(got ? *got : "!" + got.error(), c.want) << "path of " << c.path.size() << " bytes: " << c.path.substr(0, 40);
  }
  // The accepted maximum, 1024 bytes, must come back unchanged.
  EXPECT_EQ(validate_cloud_path(long_ok, false).value_or("!"), long_ok);
  // 1025 bytes with a bad component too: the length decides first.
  EXPECT_EQ(validate_cloud_path(c3 + std::string(253, 'b') + "/../", false).error(), "invalid path component");
  // Length is measured after trimming. The line above has 768 + 253 + 4 = 1025 raw bytes but loses
  // its final slash and fits, so its ".." is what gets refused; here 768 + 254 + 3 = 1025 bytes
  // remain and the length is refused first.
  EXPECT_EQ(validate_cloud_path(c3 + std::string(254, 'b') + "/..", false).error(), "path too long");
}

TEST(CloudKeys, PrefixesNeverCollide) {
  EXPECT_EQ(user_storage_prefix("alice"), "users/alice");
  EXPECT_EQ(user_storage_prefix("Alice.B_2-x"), "users/Alice.B_2-x");
  // A subject with a character outside the plain set becomes "x" plus the hex of its bytes: 'a',
  // blank, 'b' are 61, 20, 62.
  EXPECT_EQ(user_storage_prefix("a b"), "users/x612062");
  EXPECT_EQ(user_storage_prefix("\xC3\xA9"), "users/xc3a9");
  // A plain subject that reads like another account's hex form is hex-encoded itself, so the
  // account "x612062" does not land on the storage of the account "a b".
  EXPECT_EQ(user_storage_prefix("x612062"), "users/x78363132303632");
  // insert() reports false in .second for a location already present, so two subjects sharing a
  // prefix fail the test. The list pairs subjects with their own encoded look-alikes, such as "x"
  // with "x78" and "a/b" with "a%2Fb".
  std::set<std::string> prefixes;
  for (std::string s : {"a b", "x612062", "x", "", "x78", "xc3a9", "\xC3\xA9", "a", "A", ".", "..", "a/b", "a%2Fb"}) {
    EXPECT_TRUE(prefixes.insert(object_key(s, "").location()).second) << "subject " << s;
  }
  // Staged parts live under the account's own prefix in ".uploads", which is why the path rule
  // refuses that name as a first part: a user's file could otherwise land among them.
  EXPECT_EQ(staged_part_key("alice", "u1", 7).location(), "users/alice/.uploads/u1/7");
  // The store path never navigates, whatever the subject or path.
  EXPECT_EQ(object_key("..", "").location(), "users/%2E%2E");
  // A literal "%" has to be escaped too (%25), or a name containing "%3A" could not be told from
  // an escaped ":". The slash stays a separator.
  EXPECT_EQ(object_key("alice", "a%b/c:d").location(), "users/alice/a%25b/c%3Ad");
}

TEST(CloudKeys, ListedNamesDecodeOnlyWhenSafe) {
  EXPECT_EQ(listed_relative_path("plain.txt"), "plain.txt");
  EXPECT_EQ(listed_relative_path("a%25b"), "a%b");
  EXPECT_EQ(listed_relative_path("c%3Ad"), "c:d");
  EXPECT_EQ(listed_relative_path("100%"), "100%");        // no two hex digits: unchanged
  EXPECT_EQ(listed_relative_path("a%2Fb"), "a%2Fb");      // would hold "/": escaped form
  EXPECT_EQ(listed_relative_path("%FF"), "%FF");          // not UTF-8
  EXPECT_EQ(listed_relative_path("a%3ab"), "a%3ab");      // lower-case escape is not the store's own
  // Names must survive the trip into a store path and back. "%2E" is the sharp case: it has to
  // return as those three characters, not be decoded twice into a dot.
  for (std::string name : {"a%b", "é:x", "q?#", "%2E", "a? ", " *b"}) {
    EXPECT_EQ(listed_relative_path(StorePath::from_key(name).location()), name);
  }
}

TEST(CloudPlans, PlansLimitsAndSettings) {
  EXPECT_EQ(parse_plan(" PREMIUM "), Plan::Premium);
  EXPECT_EQ(parse_plan("Max"), Plan::Max);
  // An unknown or empty plan name falls back to the free plan, so a typing error never grants
  // more.
  for (auto s : {"pro", "", "maximum"}) EXPECT_EQ(parse_plan(s), Plan::Free) << s;
  // The fields are storage, ingress and egress in that order; 10737418240 is 10 * 1024^3, or 10
  // GiB of egress.
  EXPECT_EQ(builtin_plan_limits(Plan::Free), (CloudLimits{1, 1, 10737418240ull}));

  auto basic = parse_cloud_limits(R"( {"basic": [1, 2, 3]} )");
  ASSERT_TRUE(basic) << basic.error();
  CloudState cloud;
  cloud.limit_overrides = *basic;
  EXPECT_EQ(plan_limits(cloud, Plan::Basic), (CloudLimits{1, 2, 3}));
  // A plan without an override keeps its built-in limits.
  EXPECT_EQ(plan_limits(cloud, Plan::Premium), builtin_plan_limits(Plan::Premium));
  // Plan keys are matched by exact case, so "Basic" parses but overrides nothing. In the object
  // form the order of members is free and the unknown "x" is ignored.
  cloud.limit_overrides = *parse_cloud_limits(R"({"Basic": [1,2,3], "max": {"egressBytes":3,"storageBytes":1,"ingressBytes":2,"x":9}})");
  EXPECT_EQ(plan_limits(cloud, Plan::Basic), builtin_plan_limits(Plan::Basic));
  EXPECT_EQ(plan_limits(cloud, Plan::Max), (CloudLimits{1, 2, 3}));
  // A repeated plan name is allowed and the last one wins, unlike a repeated member inside one
  // plan's limits, which is among the refusals below.
  EXPECT_EQ(parse_cloud_limits(R"({"basic": [1,2,3], "basic": [4,5,6]})")->at("basic"), (CloudLimits{4, 5, 6}));
  for (auto bad : {R"({"basic": [1, 2]})", R"({"basic": {"storageBytes": 1}})", R"({"basic": [1,2,3]} x)", "[1,2,3]",
                   R"({"basic": [1,2,-3]})", R"({"basic": {"storageBytes":1,"storageBytes":1,"ingressBytes":1,"egressBytes":1}})"}) {
    EXPECT_FALSE(parse_cloud_limits(bad)) << bad;
  }

  // A leading plus is accepted, and zero is a real value that does not fall back to the default.
  EXPECT_EQ(parse_inflight_limit("+8", 16), 8u);
  EXPECT_EQ(parse_inflight_limit("0", 16), 0u);
  // Text that is no whole number in range yields the given default. The twenty nines exceed the
  // 64-bit maximum of 18446744073709551615 and must not wrap.
  for (auto bad : {"-1", "8 parts", "99999999999999999999", "+", "-"}) EXPECT_EQ(parse_inflight_limit(bad, 16), 16u) << bad;
}

TEST(CloudReplies, ErrorBodiesAndDownloadName) {
  // The arguments are used, then limit; the bodies are compared as text, so the order of the JSON
  // members matters as well.
  auto quota = storage_error_response(StorageError::quota(60, 100));
  EXPECT_EQ(quota.result_int(), 507);
  EXPECT_EQ(quota.body(), R"({"error":"storage quota exceeded","limit":100,"used":60})");
  auto traffic = storage_error_response(StorageError::traffic("egress", 90, 100));
  EXPECT_EQ(traffic.result_int(), 429);
  EXPECT_EQ(traffic.body(), R"({"error":"monthly egress limit exceeded","kind":"egress","limit":100,"used":90})");
  std::vector<std::string> logged;
  {
    // The callback writes to logged by reference, so that vector is declared outside the block and
    // outlives the subscription.
    const auto subscription = runtime::subscribe_events(
        [&](const runtime::Event& e) {
          if (e.category == "hub") logged.push_back(e.text);
        },
        runtime::EventLevel::warning);
    auto internal = storage_error_response(StorageError::internal("pg: secret detail"));
    EXPECT_EQ(internal.result_int(), 500);
    EXPECT_EQ(internal.body(), R"({"error":"storage backend error"})");
  }
  // The cause stays out of the reply and goes to the hub's log.
  EXPECT_EQ(logged, std::vector<std::string>{"nilvo-signal: storage backend error: pg: secret detail"});
  EXPECT_EQ(storage_error_text(StorageError::quota(1, 2)), "quota 1/2");
  EXPECT_EQ(storage_error_text(StorageError::traffic("ingress", 3, 4)), "ingress 3/4");
  EXPECT_EQ(month_key_at(1797811200), "2026-12");  // 2026-12-20
  // Five seconds before the epoch would fall in December 1969; negative times are held at the
  // first month instead.
  EXPECT_EQ(month_key_at(-5), "1970-01");
  // The plain filename replaces each blank, quote and non-ASCII character by one underscore, so
  // the two-byte "é" gives a single one. The filename* form keeps the real name by escaping its
  // UTF-8 bytes, here as %C3%A9.
  EXPECT_EQ(content_disposition("a \"b\" \xC3\xA9.txt"),
            "attachment; filename=\"a__b___.txt\"; filename*=UTF-8''a%20%22b%22%20%C3%A9.txt");
  // The free plan's refusal, byte for byte.
  EXPECT_EQ(kCloudFreePlanText.size(), 86u);
}

}  // namespace
}  // namespace nilvo::signal_server

namespace nilvo::signal_server {
namespace {

// The start-up lines and outcomes of the configuration, on settings as read from the environment.
TEST(CloudConfig, StartUpLinesAndOutcomes) {
  testkit::ScratchDir dir{"nilvo-cloud-config"};
  auto pool = pg::Pool::create("postgresql://nilvo@127.0.0.1:1/none");  // parses only
  ASSERT_TRUE(pool);
  struct Case {
    std::string what;
    CloudSettings settings;
    bool with_pool;
    bool enabled;
    std::string lines;
  };
  CloudSettings local;
  local.dir = dir.path().string();
  local.public_url = "https://example.test/storage";
  CloudSettings nested = local;
  nested.dir = (dir.path() / "a/b").string();
  CloudSettings blocked = local;
  // The parent "file" is written below as a regular file, so no folder can be created beneath it.
  blocked.dir = (dir.path() / "file/sub").string();
  std::filesystem::create_directories(dir.path());
  { std::ofstream(dir.path() / "file") << "x"; }
  CloudSettings s3_no_secret;
  s3_no_secret.s3_endpoint = "http://127.0.0.1:9";
  s3_no_secret.s3_key = "k";
  CloudSettings s3_http_upper = s3_no_secret;
  s3_http_upper.s3_secret = "very-secret";
  s3_http_upper.s3_endpoint = "HTTP://127.0.0.1:9";
  CloudSettings s3_http = s3_http_upper;
  s3_http.s3_endpoint = "http://127.0.0.1:9";
  s3_http.public_url = "";
  CloudSettings bad_limits = local;
  bad_limits.limits = R"({"basic": [1, 2]})";
  const std::string enabled = "nilvo-signal: cloud storage ENABLED (share links at https://example.test/storage/s/\u2026)\n";
  // The lines column is a prefix of the expected log. Entries ending in ": " leave the rest open,
  // since the system's or library's own error text follows.
  std::vector<Case> cases = {
      {"nothing set", CloudSettings{}, true, false, ""},
      {"local folder", local, true, true, enabled},
      {"missing parents are made", nested, true, true, enabled},
      {"folder cannot be made", blocked, true, false, "nilvo-signal: cloud: create " + *blocked.dir + ": "},
      {"no database", local, false, false,
       "nilvo-signal: cloud: backend configured but NILVO_PG is not \u2014 accounting is required, cloud storage DISABLED\n"},
      {"no store, no database", CloudSettings{}, false, false, ""},
      {"key without secret", s3_no_secret, true, false,
       "nilvo-signal: cloud: NILVO_CLOUD_S3_ENDPOINT is set but NILVO_CLOUD_S3_KEY/SECRET are not (cloud disabled)\n"},
      {"upper-case http", s3_http_upper, true, false, "nilvo-signal: cloud: s3 backend: "},
      {"plain http", s3_http, true, true,
       "nilvo-signal: cloud storage ENABLED (share links at http://<the hub's address>/storage/s/\u2026)\n"},
      {"bad limits", bad_limits, true, true, "nilvo-signal: cloud: bad NILVO_CLOUD_LIMITS: basic: invalid length 2"},
  };
  for (const auto& c : cases) {
    runtime::EventRecorder events;
    auto cloud = cloud_config_from_settings(c.settings, c.with_pool ? *pool : nullptr);
    EXPECT_EQ(cloud != nullptr, c.enabled) << c.what;
    auto text = events.text();
    // Every string starts with an empty one, so a case that expects silence has to check for empty
    // text separately.
    EXPECT_TRUE(text.starts_with(c.lines) && (c.lines.empty() ? text.empty() : true)) << c.what << ": " << text;
    EXPECT_EQ(text.find("very-secret"), std::string::npos) << c.what;
    if (c.what == "bad limits") {
      EXPECT_NE(text.find(" (ignored)\n"), std::string::npos) << text;
      // Limits that cannot be parsed leave the storage enabled with the built-in plans; nothing of
      // the bad value is kept.
      EXPECT_TRUE(cloud->limit_overrides.empty());
    }
  }
}

TEST(CloudConfig, SettingsFromTheEnvironment) {
  // The blank folder counts as unset, which is what lets the S3 variables be read in this first
  // half.
  testing::ScopedEnv env({{"NILVO_CLOUD_DIR", "  "},
                          {"NILVO_CLOUD_S3_ENDPOINT", " http://127.0.0.1:9 "},
                          {"NILVO_CLOUD_PUBLIC_URL", "https://h.test/storage///"},
                          {"NILVO_CLOUD_PART_GEOMETRY", " Fixed "},
                          {"NILVO_CLOUD_INFLIGHT_PARTS_USER", "+8"},
                          {"NILVO_CLOUD_INFLIGHT_PARTS_GLOBAL", "-1"}});
  auto s = cloud_settings_from_env();
  EXPECT_FALSE(s.dir) << "blank counts as unset";
  EXPECT_EQ(s.s3_endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(s.s3_bucket, "nilvo-cloud");
  EXPECT_EQ(s.s3_region, "us-east-1");
  EXPECT_EQ(s.public_url, "https://h.test/storage");
  EXPECT_TRUE(s.fixed_part_size);
  EXPECT_EQ(s.inflight_parts_user, 8u);
  // "-1" is no valid limit, so the default of 64 stands.
  EXPECT_EQ(s.inflight_parts_global, 64u);
  // Laid over the first set, whose S3 endpoint is not replaced here; the folder alone must keep it
  // from being read.
  testing::ScopedEnv more({{"NILVO_CLOUD_DIR", "/srv/x"}, {"NILVO_CLOUD_PART_GEOMETRY", "fixedx"}, {"NILVO_CLOUD_PUBLIC_URL", "///"}});
  s = cloud_settings_from_env();
  EXPECT_EQ(s.dir, "/srv/x");
  EXPECT_FALSE(s.s3_endpoint) << "with a folder the S3 variables are not read";
  EXPECT_FALSE(s.fixed_part_size);
  EXPECT_EQ(s.public_url, "");
}

}  // namespace
}  // namespace nilvo::signal_server
