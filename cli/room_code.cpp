/*
 * Settles which room code a transfer uses and refuses an unusable one. A code that was given, by
 * option, environment or prompt, goes through checked(), which normalizes it and then applies the
 * length and token rule. The two sides differ only when no code was given: the receiver is asked,
 * the sender gets a new one. given_code_refusal runs the same check but keeps only the error.
 */
#include "cli/room_code.hpp"

#include "cli/settings.hpp"
#include "core/code.hpp"
#include "core/crypto.hpp"
#include "core/env.hpp"

#include <cstdio>
#include <iostream>

namespace nilvo::cli {

std::optional<std::string> room_code_error_text(std::string_view code) {
  const auto fault = core::check_room_code(code, core::RoomCodeRule::Minimum);
  if (!fault) return std::nullopt;
  if (*fault == core::RoomCodeFault::TagToken) {
    return std::string(
        "that is a nilvotag rendezvous token, not a room code — the offer flow uses it for you "
        "(`nilvo tag offers accept <id>`)");
  }
  // Any fault but TagToken is told as a length, so a new kind of fault needs its own branch. The
  // size counts bytes.
  return "--code is too short for a public signaling server: have " + std::to_string(code.size()) +
         " chars, need at least " + std::to_string(core::MIN_ROOM_CODE_LEN);
}

std::optional<std::string> room_code_from_env() {
  auto v = code_setting();
  // An unusable value counts as unset, so the caller goes on to the prompt or a new code.
  if (!v || v->empty() || !core::env::valid_utf8(*v)) return std::nullopt;
  return v;
}

namespace {

// A code as typed takes the form of the codes made here (word codes with blanks or capitals,
// pairing codes in small letters), so that it meets a sender whatever program showed it.
std::expected<std::string, std::string> checked(std::string given) {
  // `given` is not moved here, because the fallback below may still need it.
  auto typed = core::normalize_room_code(given);
  if (typed.unknown_word) {
    return std::unexpected("--code: not a word of the code list: \"" + *typed.unknown_word +
                           "\" (a word code is twelve words of the list, as the sender shows them)");
  }
  // An empty or blank code stays as given: it is refused as too short, with its own length.
  std::string code = typed.code.empty() ? std::move(given) : std::move(typed.code);
  if (auto err = room_code_error_text(code)) return std::unexpected(std::move(*err));
  return code;
}

}  // namespace

std::expected<std::string, std::string> resolve_room_code(const PathArgs& args,
                                                          const PromptReader& read) {
  // An empty --code is still a given code: it is refused, not replaced by the environment or the
  // prompt.
  if (args.code) return checked(*args.code);
  if (auto env = room_code_from_env()) return checked(std::move(*env));
  std::fputs("Room code: ", stderr);
  std::fflush(stderr);
  // A missing reader, a failed read and a blank line all end as an empty answer.
  auto line = read ? read() : std::nullopt;
  std::string answer(line ? core::env::trim_ascii(*line) : std::string_view());
  if (answer.empty()) {
    return std::unexpected(std::string("--code is required: use the code the sender is showing"));
  }
  return checked(std::move(answer));
}

std::expected<SendingCode, std::string> check_room_code(const PathArgs& args) {
  if (args.code) {
    auto c = checked(*args.code);
    if (!c) return std::unexpected(c.error());
    return SendingCode{*c, false};
  }
  if (auto env = room_code_from_env()) {
    auto c = checked(std::move(*env));
    if (!c) return std::unexpected(c.error());
    return SendingCode{*c, false};
  }
  // The only path that sets `generated`, and the only code that skips checked().
  return SendingCode{core::gen_word_code(), true};
}

std::optional<std::string> given_code_refusal(const PathArgs& args) {
  // Keeps the order of the two functions above; otherwise it could judge a code they would not
  // use.
  std::optional<std::string> given = args.code ? args.code : room_code_from_env();
  if (!given) return std::nullopt;
  auto c = checked(std::move(*given));
  if (!c) return std::move(c.error());
  return std::nullopt;
}

}  // namespace nilvo::cli
