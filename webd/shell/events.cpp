#include "webd/shell/events.hpp"

#include "core/text.hpp"
#include "webd/shell/session_table.hpp"

#include <charconv>
#include <cmath>

namespace nilvo::webd {

namespace {

// Printable ASCII other than `"` and `\` stands in a JSON string as it is.
bool plain_json_text(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_string(std::string& out, std::string_view text) {
  if (plain_json_text(text)) {  // the common case, without the copies of the general one
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  out += core::json_quote(core::lossy_utf8(text));
}

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// Writes `,"name":` (the first member of an object has no comma: `first` tells).
class Members {
 public:
  explicit Members(std::string& out, bool opened_with_kind) : out_(out), first_(!opened_with_kind) {}
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_.append(name);
    out_ += "\":";
  }
  void text(std::string_view name, std::string_view v) {
    key(name);
    append_string(out_, v);
  }
  void text_nonempty(std::string_view name, std::string_view v) {
    if (!v.empty()) text(name, v);
  }
  template <class Int>
  void integer(std::string_view name, Int v) {
    key(name);
    append_int(out_, v);
  }
  template <class Int>
  void integer_nonzero(std::string_view name, Int v) {
    if (v != 0) integer(name, v);
  }
  void number(std::string_view name, double v) {
    key(name);
    append_double(out_, v);
  }
  void flag(std::string_view name, bool v) {
    key(name);
    out_ += v ? "true" : "false";
  }
  void flag_if_true(std::string_view name, bool v) {
    if (v) flag(name, true);
  }
  template <class T, class Each>
  void list_nonempty(std::string_view name, const std::vector<T>& items, Each each) {
    if (items.empty()) return;
    key(name);
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      each(items[i]);
    }
    out_ += ']';
  }
  void texts_nonempty(std::string_view name, const std::vector<std::string>& items) {
    list_nonempty(name, items, [this](const std::string& s) { append_string(out_, s); });
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_;
};

void append_file(std::string& out, const ProgressFile& f) {
  out += '{';
  Members m(out, false);
  m.integer("index", f.index);
  m.text("name", f.name);
  m.integer("size", f.size);
  m.text_nonempty("relPath", f.rel_path);
  m.flag_if_true("hashing", f.hashing);
  m.integer_nonzero("hashEtaMs", f.hash_eta_ms);
  m.text_nonempty("state", f.state);
  m.integer_nonzero("savedBytes", f.saved_bytes);
  if (f.saved_bps != 0) m.number("savedBps", f.saved_bps);
  m.text_nonempty("savedName", f.saved_name);
  m.integer_nonzero("keptBytes", f.kept_bytes);
  out += '}';
}

void append_link(std::string& out, const LinkRate& l) {
  out += '{';
  Members m(out, false);
  m.text("name", l.name);
  m.number("bytesPerSec", l.bytes_per_sec);
  out += '}';
}

void append_receiver(std::string& out, const ReceiverStatus& r) {
  out += '{';
  Members m(out, false);
  m.text("tag", r.tag);
  m.text("sas", r.sas);
  m.flag("relayed", r.relayed);
  m.number("frac", r.frac);
  m.number("bytesPerSec", r.bytes_per_sec);
  m.flag_if_true("done", r.done);
  m.flag_if_true("left", r.left);
  out += '}';
}

void append_tag_file(std::string& out, const TagFile& f) {
  out += '{';
  Members m(out, false);
  m.text("n", f.n);
  m.integer("s", f.s);
  out += '}';
}

void append_progress(Members& m, const ProgressEvent& e) {
  std::string& out = m.out();
  m.text("transferId", e.transfer_id);
  m.text("role", e.role);
  m.text("state", e.state);
  m.text("fileName", e.file_name);
  m.integer("totalBytes", e.total_bytes);
  m.integer("transferBytes", e.transfer_bytes);
  m.integer("totalChunks", e.total_chunks);
  m.integer("doneChunks", e.done_chunks);
  m.number("bytesPerSec", e.bytes_per_sec);
  m.integer_nonzero("elapsedMs", e.elapsed_ms);
  m.text_nonempty("sas", e.sas);
  m.text_nonempty("confirmId", e.confirm_id);
  m.text_nonempty("path", e.path);
  m.flag_if_true("ipv6", e.ipv6);
  m.flag("relayLimited", e.relay_limited);
  m.flag_if_true("reconnecting", e.reconnecting);
  m.text_nonempty("reason", e.reason);
  if (e.bottleneck) m.text("bottleneck", *e.bottleneck);
  m.text_nonempty("error", e.error);
  m.text_nonempty("errorCode", e.error_code);
  m.integer_nonzero("retryInMs", e.retry_in_ms);
  m.flag_if_true("inRoom", e.in_room);
  m.list_nonempty("files", e.files, [&](const ProgressFile& f) { append_file(out, f); });
  m.integer_nonzero("skipped", e.skipped);
  m.texts_nonempty("skippedNames", e.skipped_names);
  m.list_nonempty("links", e.links, [&](const LinkRate& l) { append_link(out, l); });
  m.list_nonempty("receivers", e.receivers, [&](const ReceiverStatus& r) { append_receiver(out, r); });
  m.texts_nonempty("notices", e.notices);
  m.flag_if_true("lan", e.lan);
  m.flag_if_true("peerCanSpeedtest", e.peer_can_speedtest);
  m.text_nonempty("peerTag", e.peer_tag);
  m.flag_if_true("firstTime", e.first_time);
  m.flag_if_true("keyChanged", e.key_changed);
  m.flag_if_true("keyMissing", e.key_missing);
  m.integer_nonzero("waitUntilMs", e.wait_until_ms);
  if (e.file_index) m.integer("fileIndex", *e.file_index);
  m.integer_nonzero("selectedFiles", e.selected_files);
  m.integer_nonzero("selectedDoneFiles", e.selected_done_files);
  m.integer_nonzero("selectedBytes", e.selected_bytes);
  m.integer_nonzero("selectedDoneBytes", e.selected_done_bytes);
  m.integer_nonzero("stalledMs", e.stalled_ms);
  m.integer_nonzero("resumedBytes", e.resumed_bytes);
  m.flag_if_true("peerGone", e.peer_gone);
  m.integer_nonzero("heardAgoMs", e.heard_ago_ms);
  m.text_nonempty("outcome", e.outcome);
  m.text_nonempty("code", e.code);
  m.integer_nonzero("startedAtMs", e.started_at_ms);
  m.integer_nonzero("outcomeFiles", e.outcome_files);
  m.integer_nonzero("outcomeBytes", e.outcome_bytes);
  if (e.outcome_bps != 0) m.number("outcomeBps", e.outcome_bps);
  m.integer_nonzero("outcomeAsked", e.outcome_asked);
}

void append_tag(Members& m, const WsTagEvent& e) {
  std::string& out = m.out();
  m.text("event", e.event);
  m.text_nonempty("id", e.id);
  m.text_nonempty("from", e.from);
  m.list_nonempty("files", e.files, [&](const TagFile& f) { append_tag_file(out, f); });
  m.integer_nonzero("totalBytes", e.total_bytes);
  m.text_nonempty("key", e.key);
  m.integer_nonzero("expiresAt", e.expires_at);
  m.text_nonempty("body", e.body);
  m.integer_nonzero("ts", e.ts);
  m.flag_if_true("replay", e.replay);
  m.text_nonempty("transferId", e.transfer_id);
  if (e.up) m.flag("up", *e.up);
  m.texts_nonempty("caps", e.caps);
  m.text_nonempty("error", e.error);
}

}  // namespace

void append_ws_event(std::string& out, const WsEvent& event) {
  out += "{\"kind\":";
  Members m(out, true);
  if (const auto* p = std::get_if<ProgressEvent>(&event)) {
    out += "\"Progress\"";
    append_progress(m, *p);
  } else {
    out += "\"Tag\"";
    append_tag(m, std::get<WsTagEvent>(event));
  }
  out += '}';
}

std::string encode_ws_event(const WsEvent& event) {
  std::string out;
  out.reserve(128);
  append_ws_event(out, event);
  return out;
}

LiveSessions::LiveSessions()
    : events_(runtime::broadcast<WsEvent>(kEventHistory).first),
      frames_(runtime::broadcast<EventFrame>(kEventHistory).first),
      table_(std::make_unique<SessionTable>()) {}

LiveSessions::~LiveSessions() = default;

std::size_t LiveSessions::send(WsEvent event) const {
  // Encoded once for every page; not at all while no page listens (one that subscribes while
  // this runs sees the event or not, as with any event sent while it subscribes).
  std::size_t pages = 0;
  if (frames_.receiver_count() > 0) pages = frames_.send(std::make_shared<const std::string>(encode_ws_event(event)));
  return pages + events_.send(std::move(event));
}

runtime::BroadcastReceiver<WsEvent> LiveSessions::subscribe() const { return events_.subscribe(); }

runtime::BroadcastReceiver<EventFrame> LiveSessions::subscribe_frames() const { return frames_.subscribe(); }

std::size_t LiveSessions::subscribers() const { return events_.receiver_count() + frames_.receiver_count(); }

boost::asio::awaitable<std::vector<ProgressEvent>> LiveSessions::progress_snapshot() {
  std::vector<ProgressEvent> copies;
  std::vector<std::pair<SessionView, SessionStamp>> views;
  {
    auto guard = co_await table_mutex_.lock();
    copies.reserve(table_->last_events.size());
    for (const auto& [id, event] : table_->last_events) copies.push_back(event);
    for (const auto& [id, view] : table_->views) {
      const auto stamp = table_->stamps.find(id);
      views.emplace_back(view, stamp == table_->stamps.end() ? SessionStamp{} : stamp->second);
    }
  }
  // A transfer's view goes before the events: its latest event then lands on the state it shows.
  // Its events carry the session's stamp as published ones do (a page takes the session up from
  // the first it sees, its code with it).
  std::vector<ProgressEvent> out;
  for (const auto& [view, stamp] : views) {
    for (auto& e : view()) {
      e.started_at_ms = stamp.started_at_ms;
      if (e.code.empty()) e.code = stamp.code;
      out.push_back(std::move(e));
    }
  }
  for (auto& e : copies) out.push_back(std::move(e));
  co_return out;
}

void LiveSessions::set_pending_prompts(PendingPrompts source) {
  std::lock_guard lock(prompts_mutex_);
  prompts_ = std::move(source);
}

std::vector<ProgressEvent> LiveSessions::pending_prompts() const {
  PendingPrompts source;
  {
    std::lock_guard lock(prompts_mutex_);
    source = prompts_;
  }
  return source ? source() : std::vector<ProgressEvent>{};
}

boost::asio::awaitable<void> publish_progress(std::shared_ptr<LiveSessions> live, ProgressEvent event) {
  return publish_event(std::move(live), std::move(event));
}

void publish_cloud_phase(const LiveSessions& live, std::string label) {
  ProgressEvent e;
  e.transfer_id = "cloud-speedtest";
  e.role = "cloud";
  e.state = "cloudStPhase";
  e.file_name = std::move(label);
  live.send(std::move(e));
}

}  // namespace nilvo::webd
