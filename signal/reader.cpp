#include "signal/reader.hpp"

#include "signal/cells.hpp"

#include <algorithm>
#include <cstring>

namespace nilvo::signal {

namespace asio = boost::asio;

namespace {

std::optional<SignalEvent> sas_commit_event(const nlohmann::json& payload) {
  auto c = decode_sas_commit(payload);
  if (!c) return std::nullopt;
  auto bytes = core::base64_decode(c->commit);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  event::SasCommit ev;
  std::copy(bytes->begin(), bytes->end(), ev.commit.begin());
  if (!c->phase.empty()) ev.phase = event::Phase{std::move(c->phase), c->epoch};
  ev.offer = std::move(c->offer);
  return ev;
}

}  // namespace

std::optional<SignalEvent> dispatch_text(std::string_view text, ConnectionSlots& slots) {
  auto env = decode_envelope(text);
  if (!env) return std::nullopt;
  const auto& payload = env->payload;
  switch (env->type) {
    case MsgType::Join:
    case MsgType::Stats:
    case MsgType::TagSub: return std::nullopt;
    case MsgType::PeerJoined: return event::PeerJoined{};
    case MsgType::Bye: return event::Bye{};
    case MsgType::Offer:
    case MsgType::Answer:
      if (auto o = decode_offer(*env)) return event::Offer{std::move(*o)};
      return std::nullopt;
    case MsgType::Candidate:
      if (!payload) return std::nullopt;
      if (auto c = decode_candidate(*payload)) return std::move(*c);
      return std::nullopt;
    case MsgType::Fingerprint:
      if (!payload) return std::nullopt;
      if (auto f = decode_fingerprint(*payload)) return std::move(*f);
      return std::nullopt;
    case MsgType::Error: {
      SignalError e = decode_signal_error(payload).value_or(SignalError{});
      if (e.code == kUpgradeRequired) store_last_upgrade_required(e);
      return event::Error{std::move(e.message)};
    }
    case MsgType::RelayData:
      if (!payload) return std::nullopt;
      if (auto r = read_relay_data(*payload)) return std::move(*r);
      return std::nullopt;
    case MsgType::Assign:
      if (!payload) return std::nullopt;
      if (auto a = decode_assign(*payload)) return std::move(*a);
      return std::nullopt;
    case MsgType::Turn:
      if (payload) {
        if (auto t = decode_turn(*payload)) slots.turn.set(std::move(*t));
      }
      return std::nullopt;
    case MsgType::Limits:
      if (auto l = decode_limits(payload)) {
        if (!l->plan.empty()) session_cell_set(l->plan, l->max_bytes);
        store_last_limits(*l);
        slots.limits.set(std::move(*l));
      }
      return std::nullopt;
    case MsgType::SasCommit:
      if (!payload) return std::nullopt;
      return sas_commit_event(*payload);
    case MsgType::TagEvent:
      if (auto t = decode_tag_event(payload)) return event::TagEvent{std::move(*t)};
      return std::nullopt;
  }
  return std::nullopt;
}

asio::awaitable<void> signal_reader_task(WsReadHalf read, runtime::Sender<SignalEvent> events,
                                         std::shared_ptr<ConnectionSlots> slots) {
  for (;;) {
    auto frame = co_await read.read();
    if (!frame) co_return;  // close frame, end of stream or read error
    std::optional<SignalEvent> ev;
    if (frame->binary) {
      // One block copy (built from the string's iterators the bytes would be converted one by one).
      core::Bytes bytes(frame->data.size());
      if (!bytes.empty()) std::memcpy(bytes.data(), frame->data.data(), bytes.size());
      ev = event::RelayData{std::move(bytes)};
    } else {
      ev = dispatch_text(frame->data, *slots);
    }
    if (ev && !events.try_send(std::move(*ev))) co_return;  // the owner is gone
  }
}

asio::awaitable<void> tag_sub_reader_task(WsReadHalf read, runtime::Sender<TagEvent> tag_events,
                                          runtime::OneshotSender<Limits> first_limits) {
  bool limits_sent = false;
  for (;;) {
    auto frame = co_await read.read();
    if (!frame) co_return;  // dropping `first_limits` unsent closes the one-shot empty
    if (frame->binary) continue;
    auto env = decode_envelope(frame->data);
    if (!env) continue;
    if (env->type == MsgType::Limits && !limits_sent) {
      if (auto l = decode_limits(env->payload)) {
        limits_sent = true;
        (void)first_limits.send(std::move(*l));  // a receiver already gone drops it
      }
    } else if (env->type == MsgType::TagEvent) {
      if (auto t = decode_tag_event(env->payload)) {
        if (!tag_events.try_send(std::move(*t))) co_return;
      }
    }
  }
}

}  // namespace nilvo::signal
