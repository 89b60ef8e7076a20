/*
 * Hands events to subscribers on the emitting thread, and offers two ready-made ones, a writer to
 * standard error and an in-memory recorder. Emitters hold the registry's mutex shared while they
 * run the callbacks; subscribing and unsubscribing take it exclusively. A callback must therefore
 * not subscribe or drop a subscription, since that would wait for the lock its own thread holds.
 * An atomic minimum level turns away events nobody takes before any lock is touched.
 */
#include "runtime/events.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

namespace nilvo::runtime {

namespace {

// Above each EventLevel value, so with no subscribers events_wanted() is false for all of them.
constexpr int kNobody = 255;

struct Subscriber {
  std::uint64_t id;
  EventLevel min_level;
  EventCallback callback;
};

// The process-wide subscriber list: the one piece of global state of the event sink.
struct Registry {
  std::shared_mutex mutex;
  std::vector<Subscriber> subscribers;
  std::uint64_t next_id = 1;
  std::atomic<int> lowest{kNobody};  // lowest level any subscriber takes

  // Caller holds mutex exclusively. Subscribers at info (1) and warning (3) give 1; once the first
  // leaves it is 3, and with none left it is kNobody.
  void recompute_lowest() {
    int low = kNobody;
    for (const auto& s : subscribers) low = std::min(low, static_cast<int>(s.min_level));
    lowest.store(low, std::memory_order_release);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: events may come from late threads
  return *r;
}

// A write may take only part of the text, so the loop goes on with the rest. An interrupted call
// is repeated; on another error the remaining text is dropped.
void write_all_stderr(std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view level_name(EventLevel level) {
  switch (level) {
    case EventLevel::debug: return "debug";
    case EventLevel::info: return "info";
    case EventLevel::notice: return "notice";
    case EventLevel::warning: return "warning";
    case EventLevel::error: return "error";
  }
  return "info";
}

// The first of several fields with the same key wins. The view points into this event and must not
// outlive it.
std::string_view Event::field(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return f.value;
  return {};
}

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
  if (this != &other) {
    // Without this the old subscriber would stay registered with no handle left to remove it.
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

EventSubscription::~EventSubscription() { reset(); }

void EventSubscription::reset() {
  if (id_ == 0) return;
  auto& r = registry();
  // The exclusive lock waits for deliveries in progress, so once reset() returns the callback is
  // no longer running and will not be called again.
  std::unique_lock lock(r.mutex);
  std::erase_if(r.subscribers, [&](const Subscriber& s) { return s.id == id_; });
  r.recompute_lowest();
  id_ = 0;
}

EventSubscription subscribe_events(EventCallback callback, EventLevel min_level) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  const auto id = r.next_id++;
  r.subscribers.push_back({id, min_level, std::move(callback)});
  r.recompute_lowest();
  return EventSubscription(id);
}

bool events_wanted(EventLevel level) {
  return static_cast<int>(level) >= registry().lowest.load(std::memory_order_acquire);
}

void emit(Event event) {
  if (!events_wanted(event.level)) return;
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  for (const auto& s : r.subscribers) {
    // The check above only compares with the lowest level: with subscribers at info and error, a
    // notice passes it but must skip the second.
    if (event.level < s.min_level) continue;
    try {
      s.callback(event);
    } catch (...) {
      // A subscriber's failure is its own; the others still get the event.
    }
  }
}

void emit(std::string_view category, EventLevel level, std::string text, std::vector<EventField> fields) {
  // Asked before the Event is built, which saves copying the category for an event nobody takes.
  if (!events_wanted(level)) return;
  emit(Event{std::string(category), level, std::move(text), std::move(fields)});
}

void emit_line(std::string_view category, EventLevel level, std::string_view line,
               std::vector<EventField> fields) {
  if (!events_wanted(level)) return;
  // Removes a single newline, so a line ending in two keeps one in the text.
  if (line.ends_with('\n')) line.remove_suffix(1);
  emit(Event{std::string(category), level, std::string(line), std::move(fields)});
}

std::string terminal_line(const Event& event) {
  std::string line;
  line.reserve(event.text.size() + 1);
  line += event.text;
  if (event.field(kLineField) != kPartialLine) line += '\n';
  return line;
}

EventSubscription print_events_to_stderr(EventLevel min_level) {
  return subscribe_events([](const Event& e) { write_all_stderr(terminal_line(e)); }, min_level);
}

struct EventRecorder::State {
  mutable std::mutex mutex;
  std::vector<Event> events;
};

EventRecorder::EventRecorder(EventLevel min_level) : state_(std::make_shared<State>()) {
  // The callback shares ownership of the state instead of capturing this, so it stays valid if the
  // recorder is moved.
  sub_ = subscribe_events(
      [state = state_](const Event& e) {
        // Emitters hold the registry's lock only shared, so two threads can be in this callback at
        // once.
        std::lock_guard lock(state->mutex);
        state->events.push_back(e);
      },
      min_level);
}

std::vector<Event> EventRecorder::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::string EventRecorder::text() const {
  std::lock_guard lock(state_->mutex);
  std::string out;
  for (const auto& e : state_->events) out += terminal_line(e);
  return out;
}

void EventRecorder::clear() {
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
}

}  // namespace nilvo::runtime
