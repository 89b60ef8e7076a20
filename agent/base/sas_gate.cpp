#include "agent/base/sas_gate.hpp"

#include <boost/asio/this_coro.hpp>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"

#include "core/proto.hpp"
#include "core/tag.hpp"
#include "runtime/select.hpp"
#include "transport/live_links.hpp"
#include "transport/quic/close_reason.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <tuple>

namespace nilvo::agent {

namespace {

// Room code, role label, peer fingerprint, own fingerprint.
using Key = std::tuple<std::string, std::string, std::string, std::string>;

// The gate's process-wide state, each value behind its own lock.
struct GateCells {
  std::shared_mutex profile_lock;
  SecurityProfile profile = SecurityProfile::Simple;
  std::shared_mutex enforce_lock;
  bool enforce = false;
  std::shared_mutex confirmed_lock;
  std::unique_ptr<std::set<Key>> confirmed;  // absent until the first insertion
  std::shared_mutex handler_lock;
  SasConfirmHandler handler;
};

GateCells& cells() {
  static GateCells c;
  return c;
}

bool must_ask(const SasPrompt& prompt) {
  return sas_policy_demands(prompt.peer_requires_verify) || core::is_tag_room(prompt.code);
}

}  // namespace

SasPrompt sas_prompt_for(const SessionLink& link, std::string code) {
  SasPrompt p;
  p.sas = link.sas;
  p.peer_fingerprint = link.peer_fingerprint;
  p.own_fingerprint = link.own_fingerprint;
  p.code = std::move(code);
  p.peer_identity = link.peer_identity;
  p.role = link.role;
  p.relayed = link.relayed;
  p.peer_requires_verify = link.peer_requires_verify;
  p.transport = link.transport;
  return p;
}

std::string_view sas_role_label(std::uint8_t role) { return role == 0 ? "sending" : "receiving"; }

void set_sas_confirm_handler(SasConfirmHandler handler) {
  SasConfirmHandler old;
  {
    std::unique_lock lock(cells().handler_lock);
    old = std::exchange(cells().handler, std::move(handler));
  }
  // The previous handler is dropped outside the lock.
}

bool sas_confirm_handler_installed() {
  std::shared_lock lock(cells().handler_lock);
  return static_cast<bool>(cells().handler);
}

void set_sas_confirm_mode(SecurityProfile profile) {
  std::unique_lock lock(cells().profile_lock);
  cells().profile = profile;
}

bool set_sas_confirm_mode_word(std::string_view word) {
  const auto profile = core::parse_security_profile(word);
  if (profile) set_sas_confirm_mode(*profile);
  return profile.has_value();
}

SecurityProfile sas_confirm_mode() {
  std::shared_lock lock(cells().profile_lock);
  return cells().profile;
}

void set_enforce_verification(bool on) {
  std::unique_lock lock(cells().enforce_lock);
  cells().enforce = on;
}

bool enforce_verification() {
  std::shared_lock lock(cells().enforce_lock);
  return cells().enforce;
}

bool sas_policy_demands(SecurityProfile profile, bool enforce, bool peer_requires_verify) {
  if (enforce) return true;
  switch (profile) {
    case SecurityProfile::Paranoid: return true;
    case SecurityProfile::Standard: return peer_requires_verify;
    case SecurityProfile::Simple: break;
  }
  return false;
}

bool sas_policy_demands(bool peer_requires_verify) {
  return sas_policy_demands(sas_confirm_mode(), enforce_verification(), peer_requires_verify);
}

bool this_side_requires_verify() {
  return enforce_verification() || sas_confirm_mode() == SecurityProfile::Paranoid;
}

boost::asio::awaitable<bool> await_sas_confirmation(SasPrompt prompt) {
  if (!must_ask(prompt)) co_return true;
  Key key{prompt.code, std::string(sas_role_label(prompt.role)), prompt.peer_fingerprint, prompt.own_fingerprint};
  {
    std::shared_lock lock(cells().confirmed_lock);
    if (cells().confirmed && cells().confirmed->contains(key)) co_return true;
  }
  // Our own copy keeps the handler (and whatever its operation refers to) alive until the
  // operation ends, even when the slot is replaced meanwhile.
  SasConfirmHandler handler;
  {
    std::shared_lock lock(cells().handler_lock);
    handler = cells().handler;
  }
  if (!handler) co_return false;
  boost::asio::awaitable<bool> question = handler(std::move(prompt));
  const bool answer = co_await std::move(question);
  if (answer) {
    std::unique_lock lock(cells().confirmed_lock);
    if (!cells().confirmed) cells().confirmed = std::make_unique<std::set<Key>>();
    cells().confirmed->insert(std::move(key));
  }
  co_return answer;
}

std::string sas_refusal_error(bool receiving) {
  const std::string role = receiving ? "receive" : "send";
  if (sas_confirm_handler_installed()) {
    return "aborted " + role +
           ": the security code (SAS) was not confirmed — if the two codes differ, a "
           "man-in-the-middle is relaying your transfer";
  }
  return "aborted " + role +
         ": no SAS confirmation handler is configured, so the security code could not be "
         "verified — refusing to transfer (this is a fail-closed safety check)";
}

bool peer_refused_code(const SessionLink& link) {
  const auto reason = peer_close_reason(link);
  return reason && *reason == kSasNotConfirmedReason;
}

bool is_peer_refused_code_error(std::string_view error) {
  const std::string closed =
      transport::quic::CloseReason{transport::quic::CloseReason::Kind::PeerApplication, 0,
                                   std::string(kSasNotConfirmedReason)}
          .text();
  return error.ends_with(closed);
}

std::string peer_refused_code_error(bool receiving) {
  return std::string(receiving ? "the sender" : "the receiver") +
         " refused the security code (the codes differed, or they said no) \xE2\x80\x94 nothing was " +
         (receiving ? "received" : "sent");
}

namespace {

// How long after the link closed an answer that was already on its way still counts.
constexpr std::chrono::milliseconds kAnswerInFlight{100};

boost::asio::awaitable<void> answer_into(boost::asio::awaitable<bool> asking, runtime::Sender<bool> answer) {
  const bool confirmed = co_await std::move(asking);
  (void)answer.try_send(confirmed);
}

}  // namespace

boost::asio::awaitable<SasAnswer> await_sas_answer_while_linked(const SessionLink& link, SasPrompt prompt) {
  auto asking = await_sas_confirmation(std::move(prompt));
  if (!link.link) co_return (co_await std::move(asking)) ? SasAnswer::confirmed : SasAnswer::refused;
  // The question runs as a task of its own and leaves its answer in a channel, so that an answer
  // the user gave is never lost to a close of the link that came in the same moment (the peer's
  // own refusal, made at once): this side's answer, once given, is this side's truth.
  auto [answer_tx, answer_rx] = runtime::channel<bool>(1);
  auto question = runtime::spawn(co_await boost::asio::this_coro::executor,
                                 answer_into(std::move(asking), std::move(answer_tx)));
  auto closed = link.link->closed();
  auto first = co_await runtime::select(runtime::on_recv(answer_rx), runtime::on_await(std::move(closed)));
  std::optional<bool> answer;
  if (first.index() == 0) {
    answer = std::get<0>(std::move(first));
  } else {
    auto late = co_await runtime::select(runtime::on_recv(answer_rx), runtime::on_sleep(kAnswerInFlight));
    if (late.index() == 0) answer = std::get<0>(std::move(late));
  }
  if (!answer) {
    // No one is left answering for a dead link.
    question.abort();
    (void)co_await question.join();
    co_return SasAnswer::link_closed;
  }
  co_return *answer ? SasAnswer::confirmed : SasAnswer::refused;
}

std::string peer_left_during_sas_error(bool receiving) {
  return std::string("connection lost: ") + (receiving ? "the sender" : "the receiver") +
         " went away before the codes were compared \xE2\x80\x94 nothing was " + (receiving ? "received" : "sent");
}

boost::asio::awaitable<std::expected<void, core::Failure>> sas_gate(const SessionLink& link, std::string code,
                                                                    bool receiving) {
  using core::Failure;
  using core::FailureClass;
  SasPrompt prompt = sas_prompt_for(link, std::move(code));
  auto asking = await_sas_answer_while_linked(link, std::move(prompt));
  const SasAnswer answer = co_await std::move(asking);
  if (answer == SasAnswer::confirmed) co_return std::expected<void, Failure>{};
  // Only a question that the link's close ended can be the peer's refusal, or the peer's going:
  // when this side's user said no, that is what ends the transfer here, even if the peer said no
  // or left at the same moment.
  if (answer == SasAnswer::link_closed) {
    if (peer_refused_code(link)) co_return std::unexpected(Failure{FailureClass::SasRejected, peer_refused_code_error(receiving)});
    // A peer that closed the link with words of its own (one that refused this side as another
    // program than the one it was in the transfer with) is quoted: they say what to do.
    std::string text = peer_left_during_sas_error(receiving);
    if (auto said = peer_close_reason(link); said && !said->empty() && !transport::is_stopped_reason(*said))
      text += " (it said: " + core::sanitize_peer_text(*said, 256) + ")";
    co_return std::unexpected(Failure{FailureClass::ConnectionLost, std::move(text)});
  }
  if (link.link) {
    link.link->close(0, std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(kSasNotConfirmedReason.data()),
                            kSasNotConfirmedReason.size()));
  }
  co_return std::unexpected(Failure{FailureClass::SasRejected, sas_refusal_error(receiving)});
}

boost::asio::awaitable<std::expected<void, core::Failure>> sas_gate(const SessionLink& link, std::string code) {
  return sas_gate(link, std::move(code), link.role != 0);
}

void reset_sas_gate_for_tests() {
  set_sas_confirm_handler({});
  set_sas_confirm_mode(SecurityProfile::Simple);
  set_enforce_verification(false);
  std::unique_lock lock(cells().confirmed_lock);
  cells().confirmed.reset();
}

}  // namespace nilvo::agent
