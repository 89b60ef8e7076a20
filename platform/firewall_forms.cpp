// The Linux form of the firewall exception as text: reading nft's ruleset, the nft scripts, the
// firewalld and ufw commands and the elevated runs (platform/firewall.hpp).
#include "platform/firewall.hpp"

#include "platform/text.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace nilvo::platform {

namespace {

// A missing key and a value that is not a string both give empty text, so callers can compare
// directly: a chain without a hook yields "", which is not "input", and is passed over.
std::string text_of(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A name nft takes without quotes in a script.
bool bare_name(std::string_view name) {
  // Names come from the ruleset and are pasted unquoted into a script. One with a space, a
  // semicolon or a line break would be read by nft as further words or statements.
  if (name.empty() || name.size() > 255) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/';
  });
}

std::string chain_words(const NftChain& c) { return c.family + " " + c.table + " " + c.name; }

// Family and name joined by one space: read_nft_ruleset builds the same form to compare with, and
// the removal script puts it after "delete table".
constexpr std::string_view kLegacyTable = "inet nilvo";

// "key=value" lines of a shell-style configuration file: the value of `key`, quotes removed.
std::optional<std::string> config_value(std::string_view text, std::string_view key) {
  // The loop does not stop at the first match, so the last assignment wins, as in a shell:
  // "ENABLED=no" followed by "ENABLED=yes" gives "yes".
  std::optional<std::string> found;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim_space(text.substr(0, nl));
    // The last line may lack a line break; the rest of the text is then set to empty, which ends
    // the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim_space(line.substr(0, eq)) != key) continue;
    std::string_view value = trim_space(line.substr(eq + 1));
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    // One matching pair is removed, so "DROP" in quotes becomes plain DROP.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    found = std::string(value);
  }
  return found;
}

// A word for `sh -c`: in single quotes (the words here never hold one).
std::string shell_word(const std::string& word) { return "'" + word + "'"; }

}  // namespace

// None, like a value outside the enumeration, gives an empty view. The names are literals, so the
// view stays valid for the whole run.
std::string_view firewall_kind_name(FirewallKind kind) {
  switch (kind) {
    case FirewallKind::Nftables: return "nftables";
    case FirewallKind::Firewalld: return "firewalld";
    case FirewallKind::Ufw: return "ufw";
    case FirewallKind::WindowsFirewall: return "Windows Firewall";
    case FirewallKind::None: break;
  }
  return {};
}

// Eight digest bytes become 16 hex digits (0x3f gives "3f"), so with the prefix the tag has 22
// characters. It holds only letters, digits and a space and needs no escaping in an nft comment or
// a quoted shell word. Rules are found again by this exact text, so another form would orphan
// those already installed.
std::string exception_tag(std::string_view exe_path) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(exe_path.data(), exe_path.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "nilvo ";
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 0xF];
  }
  return tag;
}

std::expected<NftView, std::string> read_nft_ruleset(std::string_view json, std::string_view tag) {
  // Parsing with exceptions switched off gives a discarded value for malformed text, so the
  // failure becomes an error return instead of a throw.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) {
    return std::unexpected(std::string("nft ruleset: not the JSON form of a ruleset"));
  }
  NftView view;
  for (const auto& entry : doc["nftables"]) {
    if (!entry.is_object()) continue;
    if (const auto t = entry.find("table"); t != entry.end() && t->is_object()) {
      if (text_of(*t, "family") + " " + text_of(*t, "name") == kLegacyTable) view.legacy_table = true;
    } else if (const auto c = entry.find("chain"); c != entry.end() && c->is_object()) {
      const std::string family = text_of(*c, "family");
      // Only a chain on the input hook whose policy is drop counts. One with policy accept that
      // drops through its own rules is not collected.
      if (text_of(*c, "hook") != "input" || text_of(*c, "policy") != "drop") continue;
      if (family != "ip" && family != "ip6" && family != "inet") continue;
      view.dropping.push_back({family, text_of(*c, "table"), text_of(*c, "name")});
    } else if (const auto r = entry.find("rule"); r != entry.end() && r->is_object()) {
      // Tagged rules are collected from all chains, not just the dropping ones, so a rule is still
      // found for removal after the policy of its chain has changed.
      if (text_of(*r, "comment") != tag) continue;
      const auto handle = r->find("handle");
      // nft deletes a rule by its handle, so an entry without one is of no use to the removal
      // script.
      if (handle == r->end() || !handle->is_number_unsigned()) continue;
      view.tagged.push_back({{text_of(*r, "family"), text_of(*r, "table"), text_of(*r, "chain")},
                             handle->get<std::uint64_t>()});
    }
  }
  return view;
}

bool nft_exception_present(const NftView& view) {
  // all_of is true for an empty list, so without this line a ruleset with no dropping chain would
  // count as having the exception.
  if (view.dropping.empty()) return false;
  return std::all_of(view.dropping.begin(), view.dropping.end(), [&](const NftChain& chain) {
    // One tagged rule for each dropping chain is enough; ports are not compared. With dropping
    // chains in both ip and ip6, a rule in the first alone gives false.
    return std::any_of(view.tagged.begin(), view.tagged.end(), [&](const NftRule& r) { return r.chain == chain; });
  });
}

std::string nft_remove_script(const NftView& view) {
  std::string script;
  for (const auto& rule : view.tagged) {
    // A rule whose chain has an unwritable name is left out and stays in place; the remover's
    // second reading then reports it.
    if (!bare_name(rule.chain.family) || !bare_name(rule.chain.table) || !bare_name(rule.chain.name)) continue;
    script += "delete rule " + chain_words(rule.chain) + " handle " + std::to_string(rule.handle) + "\n";
  }
  // This comes after the rule deletions, because a tagged rule inside this table could no longer
  // be deleted by handle once the table is gone.
  if (view.legacy_table) script += "delete table " + std::string(kLegacyTable) + "\n";
  return script;
}

std::expected<std::string, std::string> nft_add_script(const NftView& view, const ExceptionPorts& ports,
                                                       std::string_view tag) {
  // Deletions and insertions share one script, so old rules are not gone before the new ones are
  // accepted.
  std::string script = nft_remove_script(view);
  const std::string comment = " accept comment \"" + std::string(tag) + "\"\n";
  for (const auto& chain : view.dropping) {
    // Removal skips such a name, but here it is an error: a chain left out would go on dropping
    // the connections. The family needs no test, as read_nft_ruleset admits only three fixed
    // words.
    if (!bare_name(chain.table) || !bare_name(chain.name)) {
      return std::unexpected("the firewall chain " + chain.table + "/" + chain.name + " has a name nilvo does not write");
    }
    // Inserted at the head: the LAN rule first, so that the peer rule ends up above it.
    if (ports.lan != 0) script += "insert rule " + chain_words(chain) + " udp dport " + std::to_string(ports.lan) + comment;
    // One rule serves both protocols, since "th dport" reads the destination port, which TCP and
    // UDP keep at the same place. Port 0 means no rule.
    if (ports.peer != 0) {
      script += "insert rule " + chain_words(chain) + " meta l4proto { tcp, udp } th dport " +
                std::to_string(ports.peer) + comment;
    }
  }
  return script;
}

// Peer 4000 and LAN 5000 give "4000/udp", "4000/tcp" and "5000/udp". The changes and the queries
// both use this list, so what is checked is what was changed.
std::vector<std::string> firewalld_port_items(const ExceptionPorts& ports) {
  std::vector<std::string> items;
  if (ports.peer != 0) {
    items.push_back(std::to_string(ports.peer) + "/udp");
    items.push_back(std::to_string(ports.peer) + "/tcp");
  }
  if (ports.lan != 0) items.push_back(std::to_string(ports.lan) + "/udp");
  return items;
}

std::vector<std::vector<std::string>> firewalld_change_commands(const ExceptionPorts& ports, bool add) {
  // The plain command changes the running firewall but is forgotten at a reload; --permanent
  // changes only the stored configuration. Issuing both makes the change immediate and lasting
  // without a reload.
  std::vector<std::string> runtime{"firewall-cmd"}, permanent{"firewall-cmd", "--permanent"};
  for (const auto& item : firewalld_port_items(ports)) {
    const std::string option = (add ? "--add-port=" : "--remove-port=") + item;
    runtime.push_back(option);
    permanent.push_back(option);
  }
  return {runtime, permanent};
}

// The name arrives with the line break of the command's output, hence the trimming. Any name but
// "trusted", even an empty one, counts as dropping.
bool firewalld_zone_drops(std::string_view default_zone) { return trim_space(default_zone) != "trusted"; }

bool ufw_config_enabled(std::string_view ufw_conf) {
  const auto value = config_value(ufw_conf, "ENABLED");
  return value && ascii_upper(*value) == "YES";
}

bool ufw_default_drops(std::string_view default_ufw) {
  const auto value = config_value(default_ufw, "DEFAULT_INPUT_POLICY");
  // A missing value counts as dropping, the opposite of ufw_config_enabled, where it means not
  // enabled. REJECT and DROP both give true.
  return !value || ascii_upper(*value) != "ACCEPT";
}

std::vector<std::vector<std::string>> ufw_change_commands(const ExceptionPorts& ports, std::string_view tag, bool add) {
  std::vector<std::string> rules;
  if (ports.peer != 0) rules.push_back(std::to_string(ports.peer));  // TCP and UDP
  if (ports.lan != 0) rules.push_back(std::to_string(ports.lan) + "/udp");
  std::vector<std::vector<std::string>> out;
  for (const auto& rule : rules) {
    if (add) {
      out.push_back({"ufw", "allow", rule, "comment", std::string(tag)});
    } else {
      // ufw finds the rule to delete by its text, so the port word must be the same as in the add;
      // the comment is not part of the match.
      out.push_back({"ufw", "delete", "allow", rule});
    }
  }
  return out;
}

bool ufw_status_shows(std::string_view status, std::string_view tag) {
  // ufw prints a rule's comment after "# ". An empty tag is refused because it would match the
  // comment of any rule.
  return !tag.empty() && status.find("# " + std::string(tag)) != std::string_view::npos;
}

std::vector<std::vector<std::string>> elevated_runs(const std::vector<std::vector<std::string>>& commands, bool root) {
  // pkexec asks at each start, so several commands are joined into one shell line and cost a
  // single prompt. "ufw allow 4000" and "ufw status" become 'ufw' 'allow' '4000' && 'ufw'
  // 'status'.
  if (root || commands.empty()) return commands;
  if (commands.size() == 1) {
    std::vector<std::string> one{"pkexec"};
    one.insert(one.end(), commands.front().begin(), commands.front().end());
    return {one};
  }
  std::string line;
  for (const auto& command : commands) {
    // With && the shell stops at the first failure and exits with its status, matching the root
    // path, where run_elevated stops at the first failed command.
    if (!line.empty()) line += " && ";
    for (std::size_t i = 0; i < command.size(); ++i) line += (i > 0 ? " " : "") + shell_word(command[i]);
  }
  return {{"pkexec", "/bin/sh", "-c", line}};
}

}  // namespace nilvo::platform
