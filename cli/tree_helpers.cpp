/*
 * Builds the options, flags and subcommands of a CLI11 parser and checks the words typed for them.
 * The parse functions report bad text through their result, and parse_index does the digit work
 * for the unsigned, signed and list forms. Three shared validators wrap the unsigned, signed and
 * IP checks, and the add functions attach them to options. No option is bound to a variable, so a
 * word that passes its check stays text in the returned CLI::Option.
 */
#include "cli/tree_helpers.hpp"

#include "cli/command_tree.hpp"
#include "cli/value_sets.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <limits>

namespace nilvo::cli {

std::optional<std::uint64_t> parse_unsigned(std::string_view text) { return parse_index(text).value; }

// Takes decimal digits with at most one leading '+'. Exactly one side of the result is filled: the
// value, or the reason that parse_index_list puts into its message.
IndexParse parse_index(std::string_view text) {
  if (text.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  // A lone "+" would leave no digits for the loop and come out as 0.
  if (text == "+" || text == "-") return {std::nullopt, "invalid digit found in string"};
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return {std::nullopt, "invalid digit found in string"};
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161, d = 5 gives
    // exactly the 64-bit maximum, while d = 6 lowers the bound to ...160 and sets the flag. The
    // scan goes on after that, so a later non-digit is still reported as an invalid digit and not
    // as a number too large.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return {std::nullopt, "number too large to fit in target type"};
  return {v, {}};
}

// Keeps order and duplicates and stops at the first bad piece. Pieces are not trimmed and may not
// be empty, so "1,2," fails on its last piece and "1, 2" fails on " 2".
std::expected<std::vector<std::uint64_t>, std::string> parse_index_list(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (;;) {
    auto comma = text.find(',');
    auto piece = text.substr(0, comma);
    auto r = parse_index(piece);
    if (!r.value) return std::unexpected("invalid value '" + std::string(piece) + "': " + r.reason);
    out.push_back(*r.value);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
    if (!ok) return std::nullopt;  // no hex floats, "inf", "nan" or white space
  }
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it can't use, so "1.2.3" or "1e" leaves a rest and is
  // refused, as is a lone "+", where nothing is converted.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const bool negative = text.front() == '-';
  std::string_view digits = (negative || text.front() == '+') ? text.substr(1) : text;
  auto magnitude = parse_unsigned(digits);
  // parse_unsigned accepts a '+' of its own, so without the last test "-+5" would pass as -5.
  // Empty digits already fail in the magnitude, which keeps front() off an empty view.
  if (!magnitude || digits.empty() || digits.front() == '+') return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: 9223372036854775808 is valid only
    // after '-'. It has no positive int64 form to negate, hence the separate min() case.
    if (*magnitude > kMax + 1) return std::nullopt;
    return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

bool is_plain_ip(std::string_view text) {
  if (text.empty() || text.find_first_of("%[], ") != std::string_view::npos) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

namespace {

// Built once, on first use, and shared by reference. A CLI11 check returns an empty string to
// accept the word and an error text to refuse it; the two integer checks below follow the same
// convention.
const CLI::Validator& ip_check() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        return is_plain_ip(s) ? std::string() : "invalid IP address syntax: '" + s + "'";
      },
      "IP");
  return v;
}

const CLI::Validator& u64_check() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        return parse_unsigned(s) ? std::string() : "invalid unsigned integer: '" + s + "'";
      },
      "");
  return v;
}

const CLI::Validator& i64_check() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        return parse_signed(s) ? std::string() : "invalid integer: '" + s + "'";
      },
      "");
  return v;
}

}  // namespace

const CLI::Validator& ip_validator() { return ip_check(); }
const CLI::Validator& signed_validator() { return i64_check(); }
const CLI::Validator& unsigned_validator() { return u64_check(); }

CLI::Option* add_text(CLI::App* app, const std::string& name, const std::string& type,
                      const std::string& help) {
  auto* o = app->add_option(name, help);
  o->type_name(type);
  // A second occurrence on the command line is a parse error instead of silently replacing the
  // first.
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return o;
}

CLI::Option* add_flag(CLI::App* app, const std::string& name, const std::string& help) {
  auto* o = app->add_flag(name);
  o->description(help);
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return o;
}

CLI::Option* add_skip_unsendable_flag(CLI::App* app) {
  return add_flag(app, "--skip-unsendable",
                  "Accept that entries of an offered folder which cannot be sent (symbolic links, names "
                  "the receiver cannot use, paths over 4096 bytes) are left out. They are always named "
                  "on standard error and the receiver is told how many; without this flag the rest is "
                  "sent and the command then ends with an error");
}

CLI::Option* add_unsigned(CLI::App* app, const std::string& name, const std::string& type,
                          const std::string& help, std::optional<std::string> def) {
  auto* o = add_text(app, name, type, help);
  o->check(unsigned_validator());
  // Without a default the option stays empty when absent, so the caller can tell that it was not
  // given.
  if (def) with_default(o, *def);
  return o;
}

CLI::Option* add_ip_list(CLI::App* app, const std::string& name, const std::string& help) {
  auto* o = app->add_option(name, help);
  o->type_name("IP");
  // One value per occurrence: a second address needs the option name again, and a bare word after
  // the first is left for the positionals. TakeAll then collects the occurrences in order.
  o->expected(1);
  o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  o->check(ip_validator());
  return o;
}

CLI::Option* add_repeatable(CLI::App* app, const std::string& name, const std::string& type,
                            const std::string& help) {
  auto* o = app->add_option(name, help);
  o->type_name(type);
  o->expected(1);
  o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return o;
}

CLI::Option* add_choice(CLI::App* app, const std::string& name, const std::string& type,
                        const std::string& help, std::span<const std::string_view> names,
                        std::optional<std::string> def) {
  auto* o = add_text(app, name, type, help);
  // IsMember without a filter compares exactly, as the name lookups in value_sets do. A default
  // has to be one of the names too.
  o->check(CLI::IsMember(names_list(names)));
  if (def) with_default(o, *def);
  return o;
}

CLI::App* add_command(CLI::App* parent, const std::string& name, const std::string& about) {
  return parent->add_subcommand(name, about);
}

void add_help_command(CLI::App* app) {
  auto* help = app->add_subcommand(std::string(kHelpCommand),
                                   "Print this message or the help of the given subcommand(s)");
  // Lets the command path after `help` (as in "help send") be collected as extra words instead of
  // failing the parse.
  help->allow_extras();
}

void needs_subcommand(CLI::App* app) {
  // Exactly one subcommand, and `help` counts as that one. Call this after adding the others so
  // that `help` is listed last, and only once per app, since CLI11 throws on a repeated subcommand
  // name.
  app->require_subcommand(1);
  add_help_command(app);
}

CLI::Option* with_default(CLI::Option* o, const std::string& def) {
  // default_str only records the text. force_callback makes the parser process it when the option
  // is absent, so a default that breaks the option's check shows up at parse time, not here.
  o->default_str(def);
  o->force_callback();
  return o;
}

// CLI11 makes an option positional when its name has no leading dash, so `name` must not begin
// with one.
CLI::Option* add_positional(CLI::App* app, const std::string& name, const std::string& help) {
  auto* o = app->add_option(name, help);
  o->type_name(name);
  o->required();
  return o;
}

CLI::Option* add_optional_positional(CLI::App* app, const std::string& name, const std::string& help,
                                     const std::string& def) {
  auto* o = app->add_option(name, help);
  o->type_name(name);
  return with_default(o, def);
}

CLI::Option* add_rest_positional(CLI::App* app, const std::string& name, const std::string& help) {
  auto* o = app->add_option(name, help);
  o->type_name(name);
  // A negative count means "at least that many" to CLI11, here one or more.
  o->required()->expected(-1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return o;
}

CLI::Option* add_signed(CLI::App* app, const std::string& name, const std::string& type,
                        const std::string& help, const std::string& def) {
  auto* o = add_text(app, name, type, help);
  o->check(signed_validator());
  return with_default(o, def);
}

}  // namespace nilvo::cli
