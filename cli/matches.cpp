#include "cli/matches.hpp"

#include "cli/command_tree.hpp"

#include <stdexcept>

namespace nilvo::cli {

namespace ip = boost::asio::ip;

std::string missing_argument(std::string_view id) {
  return "the following required argument was not provided: " + std::string(id);
}

std::string missing_subcommand() { return "a subcommand is required but one was not provided"; }

std::string unrecognized_subcommand(std::string_view name) {
  return "the subcommand '" + std::string(name) + "' wasn't recognized";
}

void definition_mismatch(std::string_view id, std::string_view detail) {
  // A defect of the program, never an input error: it ends the worker thread as a fault.
  throw std::logic_error("Mismatch between definition and access of `" + std::string(id) + "`. " +
                         std::string(detail));
}

Extracted<Matches> Matches::subcommand() const {
  auto next = peek_subcommand();
  if (!next) return std::unexpected(missing_subcommand());
  return *next;
}

std::optional<Matches> Matches::peek_subcommand() const {
  auto subs = app_->get_subcommands();
  if (subs.empty()) return std::nullopt;
  return Matches(subs.front());
}

std::vector<Matches> Matches::chain() const {
  std::vector<Matches> out{*this};
  while (auto next = out.back().peek_subcommand()) out.push_back(*next);
  return out;
}

const CLI::Option* Matches::option(std::string_view id) const {
  // The one option whose long form is not its identifier.
  if (id == "assume_yes") return app_->get_option_no_throw("--yes");
  std::string long_form = "--";
  std::string value_name;
  for (char c : id) {
    long_form += c == '_' ? '-' : c;
    value_name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (const auto* o = app_->get_option_no_throw(long_form)) return o;
  return app_->get_option_no_throw(value_name);
}

Extracted<std::string> Matches::text(std::string_view id) const {
  const auto* o = option(id);
  if (o == nullptr || o->results().empty()) return std::unexpected(missing_argument(id));
  return o->results().back();
}

std::optional<std::string> Matches::optional_text(std::string_view id) const {
  const auto* o = option(id);
  if (o == nullptr || o->results().empty()) return std::nullopt;
  return o->results().back();
}

std::optional<std::string> Matches::default_text(std::string_view id) const {
  const auto* o = option(id);
  if (o == nullptr || o->get_default_str().empty()) return std::nullopt;
  return o->get_default_str();
}

std::vector<std::string> Matches::texts(std::string_view id) const {
  const auto* o = option(id);
  if (o == nullptr) return {};
  return o->results();
}

Extracted<bool> Matches::flag(std::string_view id) const {
  const auto* o = option(id);
  if (o == nullptr) return std::unexpected(missing_argument(id));
  if (o->get_expected_max() != 0) definition_mismatch(id, "a flag was expected, the option takes a value");
  return o->count() > 0;
}

namespace {

// The text of `id` converted by `parse`; a text that does not convert is a defect.
template <class T, class Parse>
Extracted<T> converted(const Matches& m, std::string_view id, Parse parse, std::string_view what) {
  auto t = m.text(id);
  if (!t) return std::unexpected(t.error());
  auto v = parse(*t);
  if (!v) definition_mismatch(id, std::string(what) + " was expected, the stored value is '" + *t + "'");
  return static_cast<T>(*v);
}

}  // namespace

Extracted<std::uint64_t> Matches::unsigned_number(std::string_view id) const {
  return converted<std::uint64_t>(*this, id, parse_unsigned, "an unsigned number");
}

std::optional<std::uint64_t> Matches::optional_unsigned(std::string_view id) const {
  if (!optional_text(id)) return std::nullopt;
  return *unsigned_number(id);
}

Extracted<std::int64_t> Matches::signed_number(std::string_view id) const {
  return converted<std::int64_t>(*this, id, parse_signed, "a signed number");
}

Extracted<double> Matches::rate(std::string_view id) const {
  return converted<double>(*this, id, parse_decimal, "a number");
}

std::vector<ip::address> Matches::addresses(std::string_view id) const {
  std::vector<ip::address> out;
  std::vector<std::string> given = texts(id);
  // Not given: the saved list the tree holds as the option's default ("a,b"), if any.
  if (const auto* o = option(id); given.empty() && o != nullptr && !o->get_default_str().empty()) {
    const std::string saved = o->get_default_str();
    std::string_view rest = saved;
    for (auto comma = rest.find(','); !rest.empty(); comma = rest.find(',')) {
      given.emplace_back(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  }
  for (const auto& s : given) {
    if (!is_plain_ip(s)) definition_mismatch(id, "an IP address was expected, the stored value is '" + s + "'");
    out.push_back(ip::make_address(s));
  }
  return out;
}

std::vector<std::uint64_t> Matches::indices(std::string_view id) const {
  std::vector<std::uint64_t> out;
  for (const auto& value : texts(id)) {
    auto list = parse_index_list(value);
    if (!list) definition_mismatch(id, list.error());
    out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

}  // namespace nilvo::cli
