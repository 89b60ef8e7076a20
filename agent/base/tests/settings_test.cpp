// The agent's settings readers: parsing rules, defaults and invalid values.
#include "agent/base/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::agent {
namespace {

using namespace std::chrono_literals;

// Sets (or, with nullptr, unsets) one variable for a scope and restores it after.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const char* shown(const char* v) { return v ? v : "(unset)"; }

TEST(AgentSettings, ChunkTimeout) {
  EXPECT_EQ(parse_chunk_timeout(std::nullopt), 90u);
  for (std::string_view v : {"0", "-5", "abc", "", "3 0", "99999999999999999999"}) {
    EXPECT_EQ(parse_chunk_timeout(v), 90u) << v;
  }
  EXPECT_EQ(parse_chunk_timeout(" 30 "), 30u);
  EXPECT_EQ(parse_chunk_timeout("+30"), 30u);
  // Read at every call.
  {
    EnvVar set("NILVO_CHUNK_TIMEOUT_SECS", "7");
    EXPECT_EQ(chunk_timeout(), 7u);
  }
  EnvVar unset("NILVO_CHUNK_TIMEOUT_SECS", nullptr);
  EXPECT_EQ(chunk_timeout(), 90u);
}

TEST(AgentSettings, StreamsAndFec) {
  struct S { std::optional<std::string_view> v; std::uint64_t want; };
  for (auto c : {S{"32", 32}, S{"33", 8}, S{"0", 8}, S{"+4", 4}, S{" 4", 8}, S{"-1", 8},
                 S{std::nullopt, 8}, S{"", 8}, S{"+", 8}})
    EXPECT_EQ(parse_stream_count(c.v), c.want) << (c.v ? *c.v : "unset");
  struct F { std::optional<std::string_view> v; bool on; };
  for (auto c : {F{std::nullopt, false}, F{"", false}, F{"0", false}, F{"OFF", false},
                 F{" false ", false}, F{"1", true}, F{"yes", true}, F{"on", true}})
    EXPECT_EQ(parse_fec_flag(c.v), c.on) << (c.v ? *c.v : "unset");
  struct O { std::optional<std::string_view> v; std::uint32_t want; };
  for (auto c : {O{std::nullopt, 2}, O{"", 2}, O{" 10 ", 10}, O{"+5", 5}, O{"-5", 2}, O{"0", 0},
                 O{"4294967295", 4294967295u}, O{"4294967296", 2}, O{"x", 2}})
    EXPECT_EQ(parse_fec_overhead(c.v), c.want) << (c.v ? *c.v : "unset");
}

TEST(AgentSettings, SwitchOnUnlessZero) {
  EXPECT_TRUE(parse_switch_on_unless_zero(std::nullopt));
  struct Case { const char* value; bool on; };
  for (auto c : {Case{"0", false}, Case{" 0 ", false}, Case{"\xC2\xA0" "0\xE3\x80\x80", false},
                 Case{"false", true}, Case{"", true}, Case{"00", true}, Case{"1", true}}) {
    EXPECT_EQ(parse_switch_on_unless_zero(c.value), c.on) << "'" << c.value << "'";
  }
  {
    EnvVar off("NILVO_COMPRESS_GATE", "0");
    EXPECT_FALSE(compress_gate_enabled());
  }
  EnvVar unset("NILVO_COMPRESS_AUTOLEVEL", nullptr);
  EXPECT_TRUE(compress_autolevel_enabled());
}

TEST(AgentSettings, HttpsBudgetAndPorts) {
  struct Row {
    std::optional<std::string_view> value;
    std::optional<std::chrono::milliseconds> budget;
  };
  for (const Row& r : {Row{std::nullopt, 8000ms}, Row{"0", std::nullopt}, Row{"2500", 2500ms}, Row{" 300 ", 300ms},
                       Row{"+7", 7ms}, Row{"-5", 8000ms}, Row{"abc", 8000ms}, Row{"", 8000ms}, Row{"+", 8000ms},
                       Row{"99999999999999999999", 8000ms}}) {
    EXPECT_EQ(auto_https_budget(r.value), r.budget) << (r.value ? *r.value : "unset");
  }
  struct Case { std::optional<std::string> text; std::uint16_t want; };
  for (const auto& c : {Case{" 8443 ", 8443}, Case{"+8443", 8443}, Case{"\xE2\x80\x83" "8443", 8443},
                        Case{"70000", 0}, Case{"-1", 0}, Case{"word", 0}, Case{"", 0},
                        Case{std::nullopt, 0}, Case{"65535", 65535}, Case{"7k", 0}, Case{"+", 0}}) {
    std::optional<std::string_view> v;
    if (c.text) v = *c.text;
    EXPECT_EQ(parse_port_setting(v), c.want) << c.text.value_or("<unset>");
  }
  {
    EnvVar set("NILVO_HTTPS_PORT", " 8443 ");
    EXPECT_EQ(https_port_setting(), 8443);
  }
  EnvVar set("NILVO_MC_UDP_PORT", " 7000 ");
  EXPECT_EQ(mc_udp_port_from_env(), 7000);
}

TEST(AgentSettings, QuicUpgradeStunAndRelayTexts) {
  for (auto [v, allowed] : std::vector<std::pair<const char*, bool>>{
           {nullptr, true}, {" OFF ", false}, {"False", false}, {"0", false}, {"no", true}, {"", true}}) {
    EnvVar g("NILVO_QUIC_DIRECT_UPGRADE", v);
    EXPECT_EQ(direct_upgrade_allowed(), allowed) << shown(v);
  }
  for (auto [v, lanes] : std::vector<std::pair<const char*, int>>{
           {nullptr, 1}, {" 2 ", 2}, {"4", 4}, {"16", 16}, {"17", 1}, {"0", 1}, {"-3", 1}, {"two", 1}}) {
    EnvVar g("NILVO_QUIC_LANES", v);
    EXPECT_EQ(upgrade_lanes_from_env(), lanes) << shown(v);
  }
  {
    EnvVar g("NILVO_STUN_URL", "   ");
    EXPECT_EQ(stun_url_from_env(), kDefaultStunUrl);
  }
  {
    EnvVar g("NILVO_STUN_URL", " stun:127.0.0.1:3478 ");
    EXPECT_EQ(stun_url_from_env(), "stun:127.0.0.1:3478");
  }
  for (auto [v, want] : std::vector<std::pair<const char*, std::optional<std::string>>>{
           {nullptr, std::nullopt}, {"  ", std::nullopt}, {" 127.0.0.1:9 ", "127.0.0.1:9"}}) {
    EnvVar g("NILVO_RELAY_TCP", v);
    EXPECT_EQ(relay_tcp_setting(), want) << shown(v);
  }
  for (auto [v, on] : std::vector<std::pair<const char*, bool>>{
           {nullptr, false}, {" 1 ", true}, {"true", false}, {"11", false}}) {
    EnvVar g("NILVO_HTTPS_FULL_REDIAL", v);
    EXPECT_EQ(full_redial_enabled(), on) << shown(v);
  }
  for (auto [v, on] : std::vector<std::pair<const char*, bool>>{
           {nullptr, true}, {" 0 ", false}, {"00", true}, {"", true}}) {
    EnvVar g("NILVO_RECONNECT_FIRST_RUNG", v);
    EXPECT_EQ(reconnect_promotes_first_rung(), on) << shown(v);
    EnvVar h("NILVO_NIC_HINT", v);
    EXPECT_EQ(nic_hint_enabled(), on) << shown(v);
  }
}

TEST(AgentSettings, WebSeedSwitches) {
  for (auto [v, on] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"true", true}, {"TRUE", true}, {"True", true}, {"yes", false},
           {"on", false}, {"2", false}, {" true", false}, {nullptr, false}}) {
    EnvVar g("NILVO_WEBSEED_ALLOW_LOCAL", v);
    EXPECT_EQ(web_seed_allow_local(), on) << shown(v);
  }
  using Secs = std::optional<std::optional<std::chrono::seconds>>;
  EnvVar unset("NILVO_WEBSEED_PULL_SECS", nullptr);
  EXPECT_EQ(web_seed_pull_deadline(), Secs{});
  { EnvVar g("NILVO_WEBSEED_PULL_SECS", "0"); EXPECT_EQ(web_seed_pull_deadline(), Secs(std::optional<std::chrono::seconds>{})); }
  { EnvVar g("NILVO_WEBSEED_PULL_SECS", " 45 "); EXPECT_EQ(web_seed_pull_deadline(), Secs(std::chrono::seconds(45))); }
  { EnvVar g("NILVO_WEBSEED_PULL_SECS", "+90"); EXPECT_EQ(web_seed_pull_deadline(), Secs(std::chrono::seconds(90))); }
  for (const char* bad : {"-3", "1.5", "", "abc"}) {
    EnvVar g("NILVO_WEBSEED_PULL_SECS", bad);
    EXPECT_EQ(web_seed_pull_deadline(), Secs{}) << bad;
  }
}

TEST(AgentSettings, FaultInjection) {
  EXPECT_EQ(parse_fec_drop_every(std::nullopt), 0u);
  EXPECT_EQ(parse_fec_drop_every(" 3 "), 3u);
  EXPECT_EQ(parse_fec_drop_every("x"), 0u);
  {
    EnvVar a("NILVO_TEST_KILL_SUBFLOW_AFTER", nullptr);
    EnvVar b("NILVO_TEST_FEC_DROP_EVERY", nullptr);
    EnvVar c("NILVO_TEST_STOP_AFTER_CHUNKS", nullptr);
    const FaultInjection f = fault_injection();
    EXPECT_EQ(f.kill_subflow_after, 0);
    EXPECT_EQ(f.fec_drop_every, 0u);
    EXPECT_EQ(f.stop_after_chunks, 0);
  }
  struct Row { const char* kill; const char* drop; const char* stop; std::int64_t k; std::uint64_t d; std::int64_t s; };
  for (const Row& r : {Row{"2", " 5 ", " -3 ", 2, 5, -3}, Row{" 2", "-1", "", 0, 0, 0},
                       Row{"+4", "+6", "+7", 4, 6, 7}, Row{"x", "", "1.5", 0, 0, 0}}) {
    EnvVar a("NILVO_TEST_KILL_SUBFLOW_AFTER", r.kill);
    EnvVar b("NILVO_TEST_FEC_DROP_EVERY", r.drop);
    EnvVar c("NILVO_TEST_STOP_AFTER_CHUNKS", r.stop);
    const FaultInjection f = fault_injection();
    EXPECT_EQ(f.kill_subflow_after, r.k) << r.kill;
    EXPECT_EQ(f.fec_drop_every, r.d) << r.drop;
    EXPECT_EQ(f.stop_after_chunks, r.s) << r.stop;
  }
}

}  // namespace
}  // namespace nilvo::agent
