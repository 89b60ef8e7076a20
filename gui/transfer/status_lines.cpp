/*
 * Turns the state of a transfer into a list of line records, then draws them with ImGui. The path
 * is one way: status_inputs copies the shared record under its lock, status_lines_model picks the
 * lines from that copy, and status_progress_lines walks the result twice, first to measure the
 * receiver column and then to draw. The model touches neither the app nor ImGui, so the choice of
 * lines depends on its inputs alone. What the inputs don't own is the progress record: it is a raw
 * pointer, and the caller has to keep the record alive until the model returns.
 */
#include "gui/transfer/status_lines.hpp"

#include "agent/progress/bottleneck.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/transfer/roads.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nilvo::gui {

// "lobby#ab" gives "ab" and "ab" stays "ab". A text that ends in '#' gives an empty name.
std::string receiver_name(std::string_view room) {
  const auto hash = room.rfind('#');
  return std::string(hash == std::string_view::npos ? room : room.substr(hash + 1));
}

namespace {

constexpr float kBarWidth = 420;
// The widest a receiver's bar gets; the draw step shrinks it when the row is short of room.
constexpr float kReceiverBarWidth = 140;
const ImVec4 kRelayAmber{220 / 255.0f, 160 / 255.0f, 60 / 255.0f, 1};
const ImVec4 kErrorRed{220 / 255.0f, 80 / 255.0f, 80 / 255.0f, 1};
const ImVec4 kGoodGreen{60 / 255.0f, 160 / 255.0f, 60 / 255.0f, 1};

StatusLine line_of(StatusLine::Kind kind, std::string text = {}, std::string tip = {}) {
  StatusLine l;
  l.kind = kind;
  l.text = std::move(text);
  l.tip = std::move(tip);
  return l;
}

// For a Space line the width is used as a height when it is drawn.
StatusLine measure(StatusLine::Kind kind, float width, float fraction = 0) {
  StatusLine l;
  l.kind = kind;
  l.width = width;
  l.fraction = fraction;
  return l;
}

float fraction_of(std::uint64_t done, std::uint64_t total) {
  // Nothing to divide by yet, so the bar stands at zero.
  if (total == 0) return 0;
  // The two counters are read one after the other and may disagree for a moment; the clamp keeps
  // the bar within 0 to 1 even when done is above total.
  return std::clamp(static_cast<float>(done) / static_cast<float>(total), 0.0f, 1.0f);
}

std::string_view bottleneck_key(agent::BottleneckKind kind) {
  switch (kind) {
    case agent::BottleneckKind::source_disk: return "bn.source-disk";
    case agent::BottleneckKind::sender_cpu: return "bn.sender-cpu";
    case agent::BottleneckKind::network: return "bn.network";
    case agent::BottleneckKind::receiver_cpu: return "bn.receiver-cpu";
    case agent::BottleneckKind::dest_disk: return "bn.dest-disk";
    case agent::BottleneckKind::receiver_side: return "bn.receiver-side";
    case agent::BottleneckKind::sender_or_network: return "bn.sender-or-network";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind lacks its key.
  return "bn.network";
}

// Needs a non-null in.progress, which callers check first. Adds the bar, the counts and the rate
// line, then the optional resume and bottleneck lines. Callers with no live link pass a rate of 0,
// which turns off the estimate and the bottleneck through the same 1 byte per second threshold.
void progress_lines(const StatusInputs& in, std::vector<StatusLine>& out) {
  const auto& p = *in.progress;
  const std::uint64_t total = p.total_bytes.load();
  // Until the total is known there is nothing to measure against, so no line is added at all.
  if (total == 0) return;
  // Read once and reused, so the bar, the byte count and the time remaining agree with each other
  // within a frame.
  const std::uint64_t done = p.done_bytes.load();
  out.push_back(measure(StatusLine::Kind::Bar, kBarWidth, fraction_of(done, total)));
  std::string counts = fill_placeholders(
      tr("status.progress"),
      {{"{done}", format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(done, INT64_MAX)))},
       {"{total}", format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(total, INT64_MAX)))},
       {"{dc}", std::to_string(p.done_chunks.load())},
       {"{tc}", std::to_string(p.total_chunks.load())}});
  out.push_back(line_of(StatusLine::Kind::Text, std::move(counts)));
  // The subtraction is unsigned: without the test, a done above total would wrap to a huge
  // remainder instead of 0.
  const double left = static_cast<double>(total > done ? total - done : 0);
  // 600000 bytes left at 200000 per second give 3 s, shown as "0:03". At 1 byte per second or less
  // the estimate is infinite, which duration_text shows as a dash.
  const double eta = in.current_rate > 1.0 ? left / in.current_rate : std::numeric_limits<double>::infinity();
  std::string rate = fill_placeholders(tr("status.rate_line2"), {{"{speed}", format_rate(in.current_rate)},
                                                                  {"{eta}", duration_text(eta)},
                                                                  {"{elapsed}", duration_text(in.elapsed_seconds)}});
  out.push_back(line_of(StatusLine::Kind::Text, std::move(rate)));
  if (!in.sending && in.resumed_percent) {
    out.push_back(line_of(StatusLine::Kind::Dim, fill_placeholder(tr("client.resumed_from"), "{pct}", std::to_string(*in.resumed_percent))));
  }
  if (in.current_rate > 1.0) {
    if (auto b = agent::classify_bottleneck(p, in.current_rate, in.sending)) {
      out.push_back(line_of(StatusLine::Kind::Dim, fill_placeholder(tr("bn.line"), "{what}", tr(bottleneck_key(b->kind)))));
    }
  }
}

void receiver_lines(const StatusInputs& in, std::vector<StatusLine>& out) {
  out.push_back(measure(StatusLine::Kind::Space, 6));
  out.push_back(line_of(StatusLine::Kind::Separator));
  out.push_back(line_of(StatusLine::Kind::Heading,
                        fill_placeholder(tr("status.receivers"), "{n}", std::to_string(in.receivers.size()))));
  if (in.receivers.empty()) out.push_back(line_of(StatusLine::Kind::Dim, tr("status.waiting_receivers_join")));
  for (const auto& r : in.receivers) {
    // The room names the receiver when there is one, otherwise its tag does; "lobby#ab" becomes
    // "#ab".
    StatusLine row = line_of(StatusLine::Kind::ReceiverRow, "#" + receiver_name(r.room.empty() ? r.tag : r.room));
    row.sas = r.sas;
    row.relayed = r.relayed;
    // The engine's row tells the share taken and the rate; one that has neither is still idle,
    // one that took everything (and is sent nothing now) is done.
    row.done = r.done;
    // A receiver with a zero share but a rate above zero has just begun, so it gets a bar and not
    // "idle".
    row.idle = !r.done && r.frac <= 0 && r.bytes_per_sec <= 0;
    row.fraction = static_cast<float>(std::clamp(r.frac, 0.0, 1.0));
    row.width = kReceiverBarWidth;
    row.tip = format_rate(r.bytes_per_sec);
    out.push_back(std::move(row));
  }
}

}  // namespace

std::string duration_text(double seconds) {
  // Tested first because converting NaN or infinity to an integer is undefined.
  if (std::isnan(seconds) || std::isinf(seconds)) return "\u2014";
  std::uint64_t s = 0;
  if (seconds > 0) {
    // The literal rounds to 2^64 as a double, the first value that no longer fits, so the cast
    // below sees only values in range.
    s = seconds >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(seconds);
  }
  // 3725.9 is cut to 3725 and reads "1:02:05"; 65 reads "1:05".
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::int64_t silent_seconds(runtime::SteadyTime since, runtime::SteadyTime now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  // At least 1, so the text never says 0 seconds, even when the two instants are equal or
  // reversed.
  return std::max<std::int64_t>(1, s);
}

namespace {

// What a receive that has no link says while it waits: that the sender is gone (what arrived is
// kept, how it goes on), or, a few seconds into a wait, that no sender is there yet.
std::optional<StatusLine> waiting_line(const StatusInputs& in) {
  // An empty optional means that this is no waiting receive, and the model goes on to its later
  // cases.
  if (in.sending || in.phase != kPhaseConnecting) return std::nullopt;
  // Zero or negative once the deadline has passed or when there is none; both choose the final
  // wording below.
  const double left = in.peer_wait_until ? std::chrono::duration<double>(*in.peer_wait_until - in.now).count() : 0;
  StatusLine line = line_of(StatusLine::Kind::Waiting);
  line.ticking = true;
  // Checked before the status line, so a sender that left takes precedence over a reconnect note.
  if (in.sender_gone_since) {
    const auto silent = std::to_string(silent_seconds(*in.sender_gone_since, in.now));
    line.text = left > 0 ? fill_placeholder(fill_placeholder(tr("client.sender_gone"), "{s}", silent), "{left}",
                                            duration_text(left))
                         : fill_placeholder(tr("client.sender_gone_final"), "{s}", silent);
    // Changes only how the line is drawn; ticking stays set, so the seconds in the text keep
    // counting.
    line.kind = StatusLine::Kind::Reconnecting;
    return line;
  }
  if (!in.status_line.empty() || !in.waiting_since || !in.peer_wait_until) return std::nullopt;
  // At 3 s the text is empty, at 4 s the hint appears. The empty line still has to be returned:
  // its ticking flag is what asks for the next frame.
  if (in.now - *in.waiting_since < kNoSenderHintAfter) {
    line.text.clear();
    return line;  // nothing to say yet, but the hint comes at its time
  }
  line.text = fill_placeholder(tr("client.no_sender_yet"), "{left}", duration_text(left));
  return line;
}

}  // namespace

// The order of the cases decides what wins: a failure, a send between receivers, a waiting
// receive, a reconnect, then a running transfer. Each case but the last returns early, so a later
// one can't add its lines to it.
std::vector<StatusLine> status_lines_model(const StatusInputs& in) {
  std::vector<StatusLine> out;
  if (in.phase == kPhaseFailed) {
    if (!in.status_line.empty()) out.push_back(line_of(StatusLine::Kind::Error, in.status_line));
    return out;
  }
  // A send between receivers: how the last one went, then that the road waits for the next.
  if (in.sending && in.phase == kPhaseConnecting && !in.session_end.empty()) {
    StatusLine end = line_of(StatusLine::Kind::Outcome, in.session_end);
    end.good = in.session_end_good;
    out.push_back(std::move(end));
    if (!in.status_line.empty()) out.push_back(line_of(StatusLine::Kind::Reconnecting, in.status_line));
    out.push_back(line_of(StatusLine::Kind::Waiting, tr("host.waiting_next")));
    return out;
  }
  if (auto waiting = waiting_line(in)) {
    if (!waiting->text.empty() || waiting->ticking) out.push_back(std::move(*waiting));
    if (in.progress != nullptr && in.sender_gone_since) {
      // Works on a copy because the inputs are const. The byte and chunk counts stay visible while
      // the rate of 0 suppresses the estimate and the bottleneck.
      StatusInputs between = in;
      between.current_rate = 0;
      progress_lines(between, out);
    }
    if (in.sender_gone_since || in.status_line.empty()) return out;
  }
  // Between two links: the reconnect note, and the counts of the file the lost link left.
  if (in.phase == kPhaseConnecting && !in.status_line.empty()) {
    out.push_back(line_of(StatusLine::Kind::Reconnecting, in.status_line));
    if (in.progress != nullptr) {
      StatusInputs between = in;
      between.current_rate = 0;  // nothing moves: no rate, no estimate, no bottleneck
      progress_lines(between, out);
    }
    return out;
  }
  if (in.phase != kPhaseRunning) return out;
  if (in.relay_limited) {
    out.push_back(line_of(StatusLine::Kind::RelayNote, tr("status.relay_limited"), tr("status.relay_limited_tip")));
  }
  if (in.progress != nullptr) progress_lines(in, out);
  if (!in.path_rates.empty()) {
    out.push_back(measure(StatusLine::Kind::Space, 2));
    for (const auto& path : in.path_rates) {
      // Paths that carry less than 1 byte per second get no row.
      if (path.bytes_per_sec < 1.0) continue;
      out.push_back(line_of(StatusLine::Kind::PathRow, "  " + path.name, format_rate(path.bytes_per_sec)));
    }
  }
  if (in.sending && in.allow_fanout) receiver_lines(in, out);
  return out;
}

StatusInputs status_inputs(GuiApp& app, runtime::SteadyTime now) {
  StatusInputs in;
  std::shared_ptr<std::atomic<bool>> relay;
  {
    // The lock covers copying only; the model and the drawing run after its release, so they don't
    // hold up other users of the record.
    std::lock_guard lock(app.transfer_shared->mutex);
    const auto& v = app.transfer_shared->value;
    in.phase = v.phase;
    in.status_line = v.status_line;
    // Copies the shared pointer, which keeps the flag alive so that it can be loaded after the
    // lock is released.
    relay = v.relay_limited;
    in.path_rates = v.path_rates;
    in.receivers = v.receivers;
    if (v.session_end) in.session_end = send_end_text(*v.session_end);
    in.session_end_good = v.session_end_good;
    in.peer_wait_until = v.peer_wait_until;
    in.waiting_since = v.waiting_since;
    in.sender_gone_since = v.sender_gone_since;
    in.resumed_percent = v.resumed_percent;
  }
  in.now = now;
  in.relay_limited = relay && relay->load();
  // A borrowed pointer: whoever calls this must hold app.transfer_progress for as long as the
  // inputs are used.
  in.progress = app.transfer_progress.get();
  in.current_rate = app.speed_ewma;
  in.elapsed_seconds = app.rate_start ? std::chrono::duration<double>(now - *app.rate_start).count() : 0;
  // A session's own role comes first, so switching tabs doesn't turn its lines around. Without a
  // session the selected tab stands in; either way 0 means sending.
  const std::uint8_t role = app.session_role != kNoRole ? app.session_role : static_cast<std::uint8_t>(app.selected_tab);
  in.sending = role == 0;
  in.allow_fanout = app.settings.allow_fanout;
  return in;
}

void status_progress_lines(GuiApp& app, runtime::SteadyTime now) {
  const auto progress = app.transfer_progress;  // kept alive while the lines are drawn
  const StatusInputs in = status_inputs(app, now);
  const auto lines = status_lines_model(in);
  // The receivers' bars start in one column: after the widest name, code and relay note.
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  float receiver_column = 0;
  for (const auto& line : lines) {
    if (line.kind != StatusLine::Kind::ReceiverRow) continue;
    // Must add up the same items, in the same order, as the ReceiverRow case draws before its bar.
    // With a gap of 8, widths of 60, 30 and 40 give 154; a relay note of 70 makes it 232. An item
    // added there and not here would run into the bar.
    float w = ImGui::CalcTextSize(line.text.c_str()).x + gap + ImGui::CalcTextSize(tr("status.sas_short").c_str()).x +
              gap + ImGui::CalcTextSize(line.sas.c_str()).x + gap;
    if (line.relayed) w += ImGui::CalcTextSize(tr("status.via_relay").c_str()).x + gap;
    receiver_column = std::max(receiver_column, w);
  }
  for (const auto& line : lines) {
    // Stands before the switch so that a Waiting line with no text, which draws nothing, still
    // brings the next frame.
    if (line.ticking) toolkit::tk().request_repaint(std::chrono::milliseconds(1000));
    switch (line.kind) {
      case StatusLine::Kind::RelayNote:
        // These ImGui calls take a format string; passing the text through "%s" keeps a '%' in it
        // from being read as a conversion.
        ImGui::TextColored(kRelayAmber, "%s", line.text.c_str());
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", line.tip.c_str());
        break;
      case StatusLine::Kind::Bar:
        // The empty overlay replaces the percentage ImGui would otherwise print on the bar.
        ImGui::ProgressBar(line.fraction, ImVec2(line.width, 0), "");
        toolkit::trace_last_item("progress", fmt::format("{:.4f}", line.fraction));
        break;
      case StatusLine::Kind::Text:
        ImGui::TextUnformatted(line.text.c_str());
        toolkit::trace_last_item("line", line.text);
        break;
      case StatusLine::Kind::Dim:
        ImGui::TextDisabled("%s", line.text.c_str());
        toolkit::trace_last_item("line", line.text);
        break;
      case StatusLine::Kind::Space:
        ImGui::Dummy(ImVec2(0, line.width));
        break;
      case StatusLine::Kind::Separator:
        ImGui::Separator();
        break;
      case StatusLine::Kind::Heading:
        toolkit::label(line.text, ImGui::GetFontSize(), true);
        break;
      case StatusLine::Kind::PathRow:
        ImGui::TextDisabled("%s", line.text.c_str());
        ImGui::SameLine();
        ImGui::TextUnformatted(line.tip.c_str());
        break;
      case StatusLine::Kind::ReceiverRow: {
        // Taken before anything in the row is drawn, so that adding receiver_column lands every
        // row's bar in the same column.
        const float row_start = ImGui::GetCursorPosX();
        ImGui::TextDisabled("%s", line.text.c_str());
        // The trace picks done, then idle, then the rate, in the same order as the branches that
        // draw the row.
        toolkit::trace_last_item("receiver", line.text + " " + line.sas +
                                                 (line.done ? " done" : line.idle ? " idle" : " " + line.tip));
        ImGui::SameLine();
        ImGui::TextUnformatted(tr("status.sas_short").c_str());
        ImGui::SameLine();
        toolkit::label(line.sas, ImGui::GetFontSize(), true);
        if (line.relayed) {
          ImGui::SameLine();
          ImGui::TextDisabled("%s", tr("status.via_relay").c_str());
        }
        ImGui::SameLine(row_start + receiver_column);
        if (line.done) {
          ImGui::TextColored(kStateGreen.vec4(), "%s", tr("status.receiver_done").c_str());
        } else if (line.idle) {
          ImGui::TextDisabled("%s", tr("status.idle_lower").c_str());
        } else {
          // The bar gives way to the rate beside it in a narrow window (down to a stub).
          const float rate_w = ImGui::CalcTextSize(line.tip.c_str()).x + gap;
          // With 200 points available and 68 for the rate, the bar is 132 wide; with 400 it stops
          // at 140, and with 70 it stays at 24.
          const float bar_w = std::clamp(ImGui::GetContentRegionAvail().x - rate_w, 24.0f, line.width);
          ImGui::ProgressBar(line.fraction, ImVec2(bar_w, 0), "");
          toolkit::trace_last_item("receiver-progress", fmt::format("{:.4f}", line.fraction));
          ImGui::SameLine();
          ImGui::TextUnformatted(line.tip.c_str());
          toolkit::trace_last_item("receiver-rate", line.tip);
        }
        break;
      }
      case StatusLine::Kind::Reconnecting:
        // Position 0 wraps at the right edge of the window. The setting is a stack, so each push
        // needs its pop before the case ends.
        ImGui::PushTextWrapPos(0);
        ImGui::TextColored(kRelayAmber, "%s", line.text.c_str());
        toolkit::trace_last_item("reconnecting", line.text);
        ImGui::PopTextWrapPos();
        break;
      case StatusLine::Kind::Outcome:
        ImGui::PushTextWrapPos(0);
        if (line.good) {
          ImGui::TextColored(kGoodGreen, "%s", line.text.c_str());
        } else {
          ImGui::TextUnformatted(line.text.c_str());
        }
        toolkit::trace_last_item("outcome", line.text);
        ImGui::PopTextWrapPos();
        break;
      case StatusLine::Kind::Waiting:
        // The empty line from the first seconds of a wait: its repaint has been requested above,
        // and drawing it would only leave a blank row.
        if (line.text.empty()) break;
        ImGui::PushTextWrapPos(0);
        ImGui::TextDisabled("%s", line.text.c_str());
        toolkit::trace_last_item("waiting", line.text);
        ImGui::PopTextWrapPos();
        break;
      case StatusLine::Kind::Error:
        ImGui::PushTextWrapPos(0);
        ImGui::TextColored(kErrorRed, "%s", line.text.c_str());
        toolkit::trace_last_item("error", line.text);
        ImGui::PopTextWrapPos();
        break;
    }
  }
}

}  // namespace nilvo::gui
