// A failure that carries its class from where it happened: the code that fails knows whether
// the link was lost, the disk refused or the peer said no, and says so with the text it shows.
// Only a text from outside (a peer's, a server's, or a layer that still reports texts) is
// classed by its words, with from_words; a file name or a peer's words inside a text of our
// own then no longer decide whether it is retried.
#pragma once

#include "core/classify.hpp"

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace nilvo::core {

struct Failure {
  FailureClass cls = FailureClass::Unknown;
  std::string text;

  // A text whose class only its words tell (see classify_failure).
  static Failure from_words(std::string text) {
    const FailureClass cls = classify_failure(text);
    return {cls, std::move(text)};
  }

  // A refusal of what the user asked for (a value typed on the command line, a setting, a file
  // the user named): no retry can mend it, whatever words it holds.
  static Failure refusal(std::string text) { return {FailureClass::Unknown, std::move(text)}; }

  bool transient() const { return is_transient(cls); }
  const std::string& message() const { return text; }
  bool operator==(const Failure&) const = default;
};

// The result of a layer that reports texts, its failure classed by its words.
template <class T>
std::expected<T, Failure> classed_by_words(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(Failure::from_words(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace nilvo::core
