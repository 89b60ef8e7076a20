// The engine's switches from a settings record: the sharing rule, the record a program computes,
// what putting it into force sets, and what a saved record changes.
#include "agent/runner/engine_switches.hpp"

#include "agent/base/sas_gate.hpp"
#include "agent/session/diagnostics_log.hpp"
#include "agent/usage/usage_report.hpp"
#include "transport/tls_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nilvo::agent {
namespace {

// A stored benchmark with both cipher rates.
settings::AppSettings with_bench() {
  settings::AppSettings s;
  s.hw_bench = nlohmann::json::parse(R"({"when_ms":5,"mib":1024,"dir":"/d","disk":{"write_bps":2e9,
      "read_bps":3e9,"write_head_bps":2e9,"write_tail_bps":1.5e9,"rand_read_bps":1,"rand_read_iops":2,
      "rand_write_bps":3,"rand_write_iops":4},"hash_bps":4e9,"crypto_bps":1.5e9,"crypto_chacha_bps":2.5e9})");
  return s;
}

class EngineSwitchCells : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    reset_sas_gate_for_tests();
    set_usage_sharing(true);
    set_diagnostics_sharing(true);
    store_diagnostics_switch(true);
    transport::set_crypto_throughputs(0, 0);
  }
};

TEST(EngineSwitches, SharingRuleAndSettings) {
  struct Case {
    std::optional<std::string_view> env;
    std::optional<bool> setting;
    bool on;
  };
  const std::vector<Case> cases = {
      {"0", true, false},       {"no", true, false},      {"off", true, false},   {"false", true, false},
      {"No", false, true},      {"1", false, true},       {"", false, true},      {"yes", false, true},
      {" off", false, true},    {std::nullopt, false, false}, {std::nullopt, true, true},
      {std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sharing_switch(c.env, c.setting), c.on) << (c.env ? std::string(*c.env) : "<unset>");
  }

  settings::AppSettings s;
  EXPECT_EQ(engine_switches(s, std::nullopt, std::nullopt), EngineSwitches{});
  s.share_usage = false;
  s.diagnostics_enabled = false;
  s.security_profile = "Paranoid";
  s.enforce_verification = true;
  auto sw = engine_switches(s, std::nullopt, "off");
  EXPECT_FALSE(sw.share_usage);
  EXPECT_FALSE(sw.share_diagnostics);
  EXPECT_FALSE(sw.diagnostics_enabled);
  EXPECT_EQ(sw.security_level, std::nullopt);  // only the exact names count
  EXPECT_EQ(sw.enforce_verification, true);
  EXPECT_EQ(sw.hardware, std::nullopt);
  s.security_profile = "paranoid";
  EXPECT_EQ(engine_switches(s, "0", std::nullopt).security_level, SecurityProfile::Paranoid);
  EXPECT_TRUE(engine_switches(s, "yes").share_usage);  // the override wins over the setting

  auto bench = with_bench();
  ASSERT_TRUE(engine_switches(bench).hardware);
  EXPECT_EQ(engine_switches(bench).hardware->crypto_chacha_bps, 2.5e9);
  bench.hw_bench = nlohmann::json::parse(R"({"not":"a baseline"})");
  EXPECT_EQ(engine_switches(bench).hardware, std::nullopt);
}

// Every cell is set, absent values by their defaults: a program that starts from a record never
// keeps an earlier program state.
TEST_F(EngineSwitchCells, ApplyingARecordSetsEveryCell) {
  auto s = with_bench();
  s.share_usage = false;
  s.share_diagnostics = false;
  s.diagnostics_enabled = false;
  s.security_profile = "paranoid";
  s.enforce_verification = true;
  apply_engine_switches(engine_switches(s));
  EXPECT_FALSE(usage_sharing());
  EXPECT_FALSE(diagnostics_sharing());
  EXPECT_FALSE(diagnostics_enabled());
  EXPECT_EQ(sas_confirm_mode(), SecurityProfile::Paranoid);
  EXPECT_TRUE(enforce_verification());
  EXPECT_EQ(transport::current_hw_facts().aes_gcm_bps, 1.5e9);
  EXPECT_EQ(transport::current_hw_facts().chacha_bps, 2.5e9);

  // A command line's own words laid over the record.
  auto words = engine_switches(settings::AppSettings{});
  words.share_usage = false;
  words.security_level = SecurityProfile::Simple;
  apply_engine_switches(words);
  EXPECT_FALSE(usage_sharing());
  EXPECT_TRUE(diagnostics_sharing());
  EXPECT_TRUE(diagnostics_enabled());
  EXPECT_EQ(sas_confirm_mode(), SecurityProfile::Simple);
  EXPECT_FALSE(enforce_verification());

  apply_engine_switches(EngineSwitches{});
  EXPECT_TRUE(usage_sharing());
  EXPECT_EQ(sas_confirm_mode(), SecurityProfile::Standard);  // no level given: standard
  EXPECT_EQ(transport::current_hw_facts().chacha_bps, 2.5e9);  // no baseline: the rates stay
}

// A saved record changes only what it carries (the diagnostics switch always: absent is on).
TEST_F(EngineSwitchCells, SavedRecordLeavesAbsentSwitchesAlone) {
  set_usage_sharing(false);
  set_diagnostics_sharing(false);
  store_diagnostics_switch(false);
  set_sas_confirm_mode(SecurityProfile::Paranoid);
  set_enforce_verification(true);
  apply_saved_switches(settings::AppSettings{});
  EXPECT_FALSE(usage_sharing());
  EXPECT_FALSE(diagnostics_sharing());
  EXPECT_TRUE(diagnostics_enabled());
  EXPECT_EQ(sas_confirm_mode(), SecurityProfile::Paranoid);
  EXPECT_TRUE(enforce_verification());

  settings::AppSettings saved;
  saved.share_usage = true;
  saved.share_diagnostics = true;
  saved.diagnostics_enabled = false;
  saved.security_profile = "Simple";  // not a known name: the level stays
  saved.enforce_verification = false;
  apply_saved_switches(saved);
  EXPECT_TRUE(usage_sharing());
  EXPECT_TRUE(diagnostics_sharing());
  EXPECT_FALSE(diagnostics_enabled());
  EXPECT_EQ(sas_confirm_mode(), SecurityProfile::Paranoid);
  EXPECT_FALSE(enforce_verification());
  saved.security_profile = "simple";
  apply_saved_switches(saved);
  EXPECT_EQ(sas_confirm_mode(), SecurityProfile::Simple);
}

}  // namespace
}  // namespace nilvo::agent
