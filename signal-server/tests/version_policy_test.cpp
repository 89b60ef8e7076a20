/*
 * Checks the version policy from its JSON text through to the verdict on a client: version and
 * date syntax, refused documents, platform lookup, the choice between allow, grace and refuse, and
 * the cell in which an override replaces the base policy. policy() and parse_error() wrap the
 * parser for documents expected to be good or bad. The time of a decision is passed in as seconds,
 * so the verdicts do not depend on the clock, and kMarch1 is the deadline around which the
 * boundary cases are built.
 */
#include "signal-server/version_policy.hpp"

#include <gtest/gtest.h>

namespace nilvo::signal_server {
namespace {

// Midnight UTC as Unix seconds: day 20513 times 86400 is 1772323200.
const std::int64_t kMarch1 = days_from_civil(2026, 3, 1) * 86400;

VersionPolicy policy(std::string_view json) {
  auto p = parse_version_policy(json);
  EXPECT_TRUE(p) << p.error();
  return p ? *p : VersionPolicy{};
}

std::string parse_error(std::string_view json) {
  auto p = parse_version_policy(json);
  // The marker makes a wrongly accepted document show up as a plain text mismatch.
  return p ? std::string("<ok>") : p.error();
}

// Two components are enough, with the patch then taken as 0; surrounding blanks, a suffix after -
// or + and a fourth component are dropped. Leading zeros do not matter: "007.01" is 7.1.0.
TEST(VersionPolicy, VersionSyntax) {
  EXPECT_EQ(parse_app_version("1.4.2"), (AppVersion{1, 4, 2}));
  EXPECT_EQ(parse_app_version("1.4"), (AppVersion{1, 4, 0}));
  EXPECT_EQ(parse_app_version("  2.0.1-beta.3 \t"), (AppVersion{2, 0, 1}));
  EXPECT_EQ(parse_app_version("1.2.0+3"), (AppVersion{1, 2, 0}));
  EXPECT_EQ(parse_app_version("1.4.2.9"), (AppVersion{1, 4, 2}));
  EXPECT_EQ(parse_app_version("007.01"), (AppVersion{7, 1, 0}));
  EXPECT_EQ(parse_app_version("18446744073709551615.0"), (AppVersion{UINT64_MAX, 0, 0}));
  // The largest 64-bit value is accepted above, and one more is refused here instead of wrapping
  // round. A patch may be absent but not malformed, hence "1.2.x".
  for (auto bad : {"1", "x1.4.2", "1..2", "", "1.2.x", "18446744073709551616.0", "1.-2", " . "}) {
    EXPECT_FALSE(parse_app_version(bad)) << bad;
  }
}

TEST(VersionPolicy, DateSyntax) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // That is 10957 days to the start of 2000, then 31 and 29, so it catches a lost leap day in a
  // year divisible by 400.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(parse_policy_date("2026-03-01"), kMarch1);
  EXPECT_EQ(parse_policy_date(" 2026-03-01T12:00:00Z "), kMarch1 + 43200);
  // The offset is subtracted: 14:00 at +02:00 and 10:30 at -01:30 both mean noon UTC, 43200
  // seconds into the day.
  EXPECT_EQ(parse_policy_date("2026-03-01T14:00:00+02:00"), kMarch1 + 43200);
  EXPECT_EQ(parse_policy_date("2026-03-01t10:30:00-01:30"), kMarch1 + 43200);
  EXPECT_EQ(parse_policy_date("2026-03-01 12:00:00z"), kMarch1 + 43200);
  EXPECT_EQ(parse_policy_date("2024-02-29"), days_from_civil(2024, 2, 29) * 86400);
  // Second 60 is accepted and runs over into the next day's midnight.
  EXPECT_EQ(parse_policy_date("2016-12-31T23:59:60Z"), days_from_civil(2017, 1, 1) * 86400);
  // A bare date can stand alone, but a time needs its seconds and a zone, takes no fraction, and
  // an offset needs its colon. 1900 is no leap year, unlike 2000.
  for (auto bad : {"2026-02-29", "1900-02-29", "2026-13-01", "2026-04-31", "2026-03-01T12:00:00.5Z",
                   "2026-03-01T12:00", "2026-03-01T12:00:00", "2026-03-01T24:00:00Z", "2026-03-01T12:00:00+24:00",
                   "2026-3-01", "2026-03-01Z", "2026-03-01T12:00:00Zx", "2026-03-01T12:00:00+0200", ""}) {
    EXPECT_FALSE(parse_policy_date(bad)) << bad;
  }
}

TEST(VersionPolicy, ParseRefusals) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The row with a quote, a backslash and a newline shows the value decoded from JSON and then
  // escaped again, so the message stays on one line. A null latestApp is refused, although a null
  // graceUntil is accepted in the next test.
  const Case cases[] = {
      {R"({"minVersion":"1.0"})", "NILVO_VERSION_POLICY: bad JSON: unknown field `minVersion`"},
      {R"({"blockedApps":"1.0.0"})", "NILVO_VERSION_POLICY: bad JSON: "},
      {R"({"latestApp":null})", "NILVO_VERSION_POLICY: bad JSON: "},
      {R"({} x)", "NILVO_VERSION_POLICY: bad JSON: "},
      {R"({"notice":"a","notice":"b"})", "NILVO_VERSION_POLICY: bad JSON: duplicate field `notice`"},
      {R"({"minApp":5})", "NILVO_VERSION_POLICY: bad JSON: data did not match any variant of untagged enum PerPlatform"},
      {R"({"minApp":{"linux":1}})", "NILVO_VERSION_POLICY: bad JSON: data did not match any variant of untagged enum PerPlatform"},
      {R"({"minApp":{"beos":"1.0"}})",
       "NILVO_VERSION_POLICY: minApp has unknown platform key \"beos\" (known: windows/linux/macos/android/ios/other/*)"},
      {R"({"minApp":{"windows":"x"}})", "NILVO_VERSION_POLICY: minApp for \"windows\" is not a version: \"x\""},
      {R"({"minApp":""})", "NILVO_VERSION_POLICY: minApp is not a version: \"\""},
      {R"({"minApp":"a\"b\\c\n"})", "NILVO_VERSION_POLICY: minApp is not a version: \"a\\\"b\\\\c\\n\""},
      {R"({"minApp":"1.0","graceUntil":"2026-02-29"})", "NILVO_VERSION_POLICY: graceUntil is not RFC 3339: \"2026-02-29\""},
      {R"({"graceUntil":{"*":"soon"}})", "NILVO_VERSION_POLICY: graceUntil for \"*\" is not RFC 3339: \"soon\""},
      {R"({"blockedApps":["1.0.0","bad"]})", "NILVO_VERSION_POLICY: blockedApps entry is not a version: \"bad\""},
      {R"([])", "NILVO_VERSION_POLICY: bad JSON: "},
  };
  for (const auto& c : cases) {
    auto e = parse_error(c.json);
    std::string want = c.error;
    // The JSON reader's description ends with the fault's position.
    if (want.starts_with("NILVO_VERSION_POLICY: bad JSON: ")) EXPECT_TRUE(e.starts_with(want)) << c.json << " -> " << e;
    else EXPECT_EQ(e, want) << c.json;
  }
}

TEST(VersionPolicy, ParseKeepsTextsAndWritesBack) {
  auto p = policy(R"({"disabledCaps":["quic"],"minApp":{"windows":" 1.2.0","*":"1.1.0"},"graceUntil":null,
                      "notice":"n","rejectUnversioned":true,"blockedApps":["1.0.0-rc1"]})");
  ASSERT_TRUE(p.minApp);
  // The leading space survives: the policy keeps the text as written, not the numbers read from
  // it.
  EXPECT_EQ(resolve_for_platform(*p.minApp, "windows"), " 1.2.0");
  EXPECT_FALSE(p.graceUntil);
  // Output follows a fixed field order, not the input's, with map keys sorted ("*" before
  // "windows") and the null graceUntil left out.
  EXPECT_EQ(version_policy_json(p).dump(),
            R"({"minApp":{"*":"1.1.0","windows":" 1.2.0"},"blockedApps":["1.0.0-rc1"],"rejectUnversioned":true,)"
            R"("notice":"n","disabledCaps":["quic"]})");
  EXPECT_EQ(version_policy_json(policy("{}")).dump(), R"({"rejectUnversioned":false})");
  EXPECT_EQ(policy(version_policy_json(p).dump()), p);
  // An empty map is kept as a minimum that names no platform, distinct from having no minApp at
  // all.
  EXPECT_EQ(policy(R"({"minApp":{}})").minApp, PerPlatform(std::map<std::string, std::string>{}));
}

TEST(VersionPolicy, PlatformLookup) {
  // "other" is a key like the rest, not a fallback: linux gets the "*" value 1.1.0 and not 0.9.0.
  // Keys match by exact case, so "Windows" falls to "*" too.
  PerPlatform map = std::map<std::string, std::string>{{"windows", "1.2.0"}, {"*", "1.1.0"}, {"other", "0.9.0"}};
  EXPECT_EQ(resolve_for_platform(map, "windows"), "1.2.0");
  EXPECT_EQ(resolve_for_platform(map, "linux"), "1.1.0");
  EXPECT_EQ(resolve_for_platform(map, "Windows"), "1.1.0");
  EXPECT_EQ(resolve_for_platform(map, ""), "1.1.0");
  EXPECT_EQ(resolve_for_platform(map, "other"), "0.9.0");
  EXPECT_FALSE(resolve_for_platform(PerPlatform(std::map<std::string, std::string>{{"windows", "1"}}), "linux"));
  EXPECT_EQ(resolve_for_platform(PerPlatform(std::string("2.0")), "anything"), "2.0");
}

TEST(VersionPolicy, Decisions) {
  using K = PolicyVerdict::Kind;
  const std::string floor = R"({"minApp":"1.2.0","graceUntil":"2026-03-01","updateUrl":"https://u.test/dl"})";
  const std::string per_platform = R"({"minApp":{"windows":"1.2.0","*":"1.1.0"}})";
  const std::string windows_only = R"({"minApp":{"windows":"1.2.0"}})";
  const std::string blocked = R"({"blockedApps":["1.2.0-rc1","1.2.0"],"rejectUnversioned":true})";
  // policy is a reference, yet a row may give a literal: brace-initialising the array extends the
  // life of the temporary string to that of cases.
  struct Case {
    const std::string& policy;
    const char* version;
    const char* platform;
    std::int64_t now;
    K kind;
    const char* message;  // with Refuse
  };
  // The deadline itself is still grace; one second later refuses. Blocking compares text, so
  // "1.2.0+3" passes although it has the numbers of the blocked 1.2.0, while the minimum compares
  // numbers, so 1.2.0-rc1 satisfies 1.2.0. Without graceUntil, grace holds even at INT64_MAX.
  const Case cases[] = {
      {per_platform, "1.1.5", "linux", kMarch1, K::Allow, nullptr},
      {per_platform, "1.1.5", "windows", kMarch1, K::Grace, nullptr},
      {per_platform, "1.0.0", "", kMarch1, K::Grace, nullptr},  // only "*" matches no platform
      {windows_only, "0.0.1", "linux", kMarch1, K::Allow, nullptr},
      {windows_only, "0.0.1", "", kMarch1, K::Allow, nullptr},
      {floor, "1.1.9", "linux", kMarch1, K::Grace, nullptr},
      {floor, "1.1.9", "linux", kMarch1 + 1, K::Refuse,
       "version mismatch: nilvo 1.1.9 is below the supported minimum 1.2.0 \u2014 update at https://u.test/dl"},
      {floor, "1.2.0-rc1", "linux", kMarch1 + 1, K::Allow, nullptr},
      {floor, "", "linux", kMarch1 + 1, K::Allow, nullptr},  // no version, not refused
      {floor, "banana", "linux", kMarch1 + 1, K::Allow, nullptr},
      {R"({"minApp":"1.2.0"})", "0.1.0", "linux", INT64_MAX, K::Grace, nullptr},
      {blocked, "1.2.0-rc1", "linux", 0, K::Refuse,
       "version mismatch: nilvo 1.2.0-rc1 has a known critical defect and is refused \u2014 update at "
       "https://nilvo.app/download"},
      {blocked, "1.2.0+3", "linux", 0, K::Allow, nullptr},
      {blocked, " 1.2.0", "linux", 0, K::Allow, nullptr},  // byte for byte
      {blocked, "", "linux", 0, K::Refuse,
       "version mismatch: (unversioned) predates the supported baseline \u2014 update at https://nilvo.app/download"},
      {blocked, "banana", "linux", 0, K::Refuse,
       "version mismatch: nilvo banana predates the supported baseline \u2014 update at https://nilvo.app/download"},
  };
  for (const auto& c : cases) {
    auto v = evaluate_client_version(policy(c.policy), c.version, c.platform, c.now);
    SCOPED_TRACE(c.policy + " / " + c.version + " / " + c.platform);
    EXPECT_EQ(v.kind, c.kind);
    // Rows of the other kinds hold a null message, which must not reach the comparison. The ASSERT
    // ends the test before an absent refusal could be read.
    if (c.kind == K::Refuse) {
      ASSERT_TRUE(v.refusal);
      EXPECT_EQ(v.refusal->message, c.message);
    }
  }
  auto below = evaluate_client_version(policy(floor), "1.1.9", "linux", kMarch1 + 1);
  EXPECT_EQ(below.refusal->reason, RefusalReason::BelowFloor);
  EXPECT_EQ(below.refusal->min_app, "1.2.0");
  EXPECT_EQ(below.refusal->update_url, "https://u.test/dl");
  auto bad = evaluate_client_version(policy(blocked), "1.2.0", "linux", 0);
  EXPECT_EQ(bad.refusal->reason, RefusalReason::Blocked);
  EXPECT_EQ(bad.refusal->min_app, "");
  // A minimum or deadline that does not parse (only possible when built by hand) is absent.
  VersionPolicy hand;
  hand.minApp = PerPlatform(std::string("x"));
  EXPECT_EQ(evaluate_client_version(hand, "0.1", "linux", 0).kind, K::Allow);
  hand.minApp = PerPlatform(std::string("1.0"));
  hand.graceUntil = PerPlatform(std::string("never"));
  EXPECT_EQ(evaluate_client_version(hand, "0.1", "linux", INT64_MAX).kind, K::Grace);
}

TEST(VersionPolicy, LimitsFields) {
  // The minimum is given for linux alone, so 1.3.0 is found through kClientPlatform, while the
  // windows lookup below has no entry to find. hard_after repeats the deadline as written, and a
  // policy without updateUrl falls back to the built-in one.
  auto l = policy_limits(policy(R"({"minApp":{"linux":"1.3.0"},"graceUntil":"2026-03-01T00:00:00Z",
                                   "latestApp":"1.4.0","notice":"hi","disabledCaps":["relay"]})"),
                         kClientPlatform);
  EXPECT_EQ(l.min_app, "1.3.0");
  EXPECT_EQ(l.hard_after, "2026-03-01T00:00:00Z");
  EXPECT_EQ(l.latest_app, "1.4.0");
  EXPECT_EQ(l.update_url, kBuiltinUpdateUrl);
  EXPECT_EQ(l.notice, "hi");
  EXPECT_EQ(l.disabled_caps, std::vector<std::string>{"relay"});
  EXPECT_EQ(policy_limits(policy(R"({"minApp":{"linux":"1.3.0"}})"), "windows").min_app, "");
}

TEST(VersionPolicy, CellOverridesTheBaseAndGatesJoins) {
  VersionPolicyCell empty;
  EXPECT_FALSE(empty.effective_version_policy());
  // Without a policy there is no verdict at all, which differs from a verdict of Allow.
  EXPECT_FALSE(empty.evaluate("0.0.1", "linux", 0));
  EXPECT_FALSE(empty.limits_for("linux"));

  VersionPolicyCell cell(policy(R"({"minApp":"1.0.0"})"));
  EXPECT_FALSE(cell.has_override());
  ASSERT_TRUE(cell.evaluate("0.9.0", "linux", 0));
  EXPECT_EQ(cell.evaluate("0.9.0", "linux", 0)->kind, PolicyVerdict::Kind::Grace);

  cell.set_version_policy_override(policy(R"({"blockedApps":["0.9.0"]})"));
  EXPECT_TRUE(cell.has_override());
  auto gate = cell.evaluate("0.9.0", "linux", 0);
  ASSERT_TRUE(gate && gate->kind == PolicyVerdict::Kind::Refuse && gate->refusal);
  EXPECT_EQ(refusal_label(gate->refusal->reason), "blocked");
  // The override replaces the base whole instead of merging with it: the base minimum 1.0.0 does
  // not show in the limits until the override is lifted.
  EXPECT_EQ(cell.limits_for("linux")->min_app, "");

  cell.set_version_policy_override(std::nullopt);
  EXPECT_FALSE(cell.has_override());
  EXPECT_EQ(cell.limits_for("linux")->min_app, "1.0.0");
}

}  // namespace
}  // namespace nilvo::signal_server
