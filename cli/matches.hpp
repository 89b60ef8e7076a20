#pragma once
// Read access to a matched command line, one command level at a time: each argument is found
// by its identifier (the field name of its record): an option by its long form (the identifier
// with "_" written as "-"), a positional by its value name (the identifier in capitals).
//
// A value that the tree guarantees but that is not there is a missing-argument error; a value
// of another shape than the field expects is a defect of the program (definition_mismatch),
// which ends the worker thread as a fault (exit status 101).

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::cli {

template <class T>
using Extracted = std::expected<T, std::string>;

// "the following required argument was not provided: {id}"
std::string missing_argument(std::string_view id);
// "a subcommand is required but one was not provided"
std::string missing_subcommand();
// "the subcommand '{name}' wasn't recognized"
std::string unrecognized_subcommand(std::string_view name);
// Throws std::logic_error "Mismatch between definition and access of `{id}`. {detail}".
[[noreturn]] void definition_mismatch(std::string_view id, std::string_view detail);

class Matches {
 public:
  explicit Matches(const CLI::App* app) : app_(app) {}

  const std::string& name() const { return app_->get_name(); }
  // The chosen subcommand, or the missing-subcommand error.
  Extracted<Matches> subcommand() const;
  // The chosen subcommand, if any.
  std::optional<Matches> peek_subcommand() const;
  // This level and the chosen subcommands below it.
  std::vector<Matches> chain() const;

  Extracted<std::string> text(std::string_view id) const;
  std::optional<std::string> optional_text(std::string_view id) const;
  std::vector<std::string> texts(std::string_view id) const;
  // The default the tree holds for an option it does not fill in itself (a saved setting read
  // only when nothing else gives the value); nothing when it holds none.
  std::optional<std::string> default_text(std::string_view id) const;
  Extracted<bool> flag(std::string_view id) const;
  Extracted<std::uint64_t> unsigned_number(std::string_view id) const;
  std::optional<std::uint64_t> optional_unsigned(std::string_view id) const;
  Extracted<std::int64_t> signed_number(std::string_view id) const;
  Extracted<double> rate(std::string_view id) const;
  // The addresses given, in order; when none is given, those of the option's default (a saved
  // list, comma-separated, saved_defaults.hpp).
  std::vector<boost::asio::ip::address> addresses(std::string_view id) const;
  // Every comma-separated index of every occurrence, in order.
  std::vector<std::uint64_t> indices(std::string_view id) const;

  // A member of a value set, converted with `parse` (a *_from_str operation).
  template <class E, class Parse>
  Extracted<E> member(std::string_view id, Parse parse) const {
    auto word = text(id);
    if (!word) return std::unexpected(word.error());
    auto value = parse(*word);
    if (!value) definition_mismatch(id, "the stored word '" + *word + "' is no member of its set");
    return *value;
  }
  template <class E, class Parse>
  std::optional<E> optional_member(std::string_view id, Parse parse) const {
    auto word = optional_text(id);
    if (!word) return std::nullopt;
    auto value = parse(*word);
    if (!value) definition_mismatch(id, "the stored word '" + *word + "' is no member of its set");
    return *value;
  }

  // The option of `id` on this level; nullptr when the level has none.
  const CLI::Option* option(std::string_view id) const;

 private:
  const CLI::App* app_;
};

}  // namespace nilvo::cli

// Inside a function returning Extracted<...>: binds `var` to the value of `expr` (an Extracted)
// or returns its error.
#define NILVO_CLI_TAKE(var, expr)                                   \
  auto var##_taken = (expr);                                        \
  if (!var##_taken) return std::unexpected(var##_taken.error());    \
  auto var = std::move(*var##_taken)
