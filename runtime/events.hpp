#pragma once
// The process's one event sink. Library code never writes to a terminal: it emits typed events
// (a category, a level, the line as the system words it, and optional fields) and whoever
// subscribed receives them: the command line prints them, the daemon forwards them, the desktop
// client draws them, tests assert on them. With no subscriber an event goes nowhere.
//
// Delivery is synchronous, on the emitting thread, to every subscriber in the order they
// subscribed; a subscriber must be quick and must not emit from inside its callback.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nilvo::runtime {

enum class EventLevel : std::uint8_t {
  debug,    // diagnostics for developers (the multiconnect lines, heartbeats)
  info,     // what the program is doing (connecting, routes, progress notes)
  notice,   // something the user should see (a fallback taken, an entry skipped)
  warning,  // something went wrong and was worked around
  error,    // something failed
};

std::string_view level_name(EventLevel level);

struct EventField {
  std::string key;
  std::string value;
};

struct Event {
  // Short, stable, lower-case: "connect", "recv", "send", "multiconnect", "mc-debug", "turn",
  // "relay", "hub", "runtime", ...
  std::string category;
  EventLevel level = EventLevel::info;
  // The text exactly as a terminal shows it, without the trailing newline.
  std::string text;
  std::vector<EventField> fields;

  // The value of a field, empty when absent.
  std::string_view field(std::string_view key) const;
};

using EventCallback = std::function<void(const Event&)>;

// A subscription stays live while its handle lives; dropping the handle unsubscribes (and waits
// for a delivery to it in progress on another thread to end).
class EventSubscription {
 public:
  EventSubscription() = default;
  // A moved-from subscription holds none (its end unsubscribes nothing).
  EventSubscription(EventSubscription&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  EventSubscription& operator=(EventSubscription&&) noexcept;
  ~EventSubscription();
  void reset();
  explicit operator bool() const { return id_ != 0; }

 private:
  friend EventSubscription subscribe_events(EventCallback callback, EventLevel min_level);
  explicit EventSubscription(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Subscribes to every event at min_level or above.
[[nodiscard]] EventSubscription subscribe_events(EventCallback callback,
                                                 EventLevel min_level = EventLevel::debug);

// True when some subscriber takes events of this level (lets callers skip building a costly text).
bool events_wanted(EventLevel level);

void emit(Event event);
void emit(std::string_view category, EventLevel level, std::string text,
          std::vector<EventField> fields = {});

// Emits a line as a terminal shows it: one trailing newline, when present, is dropped (the
// terminal form adds it back).
void emit_line(std::string_view category, EventLevel level, std::string_view line,
               std::vector<EventField> fields = {});

// The field that marks a text redrawing the terminal's current line (it starts with a carriage
// return and ends without a newline, like a progress meter): {kLineField, kPartialLine}.
inline constexpr std::string_view kLineField = "line";
inline constexpr std::string_view kPartialLine = "partial";

// The terminal form of an event: its text and a newline (none for a partial line). Front ends
// that print use this, so every one prints the same bytes.
std::string terminal_line(const Event& event);

// A subscriber that writes terminal_line() of each event to standard error, unbuffered, one
// write per event. For program entry points (the command line, the daemon, the hub).
[[nodiscard]] EventSubscription print_events_to_stderr(EventLevel min_level = EventLevel::debug);

// Collects events for tests: every event received since construction, and their terminal text.
class EventRecorder {
 public:
  explicit EventRecorder(EventLevel min_level = EventLevel::debug);
  std::vector<Event> events() const;
  // The terminal lines of all events so far, concatenated (what a terminal would have shown).
  std::string text() const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  EventSubscription sub_;
};

}  // namespace nilvo::runtime
