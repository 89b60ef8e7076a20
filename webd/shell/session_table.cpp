/*
 * Keeps the records of running and recently ended transfers and publishes their progress events.
 * Operations await the table lock, look up or change map entries, and do broadcasts and channel
 * sends only after releasing it. The `ended` list acts as a gate: release_session puts an id
 * there, and while it is listed, inserts and events for that id are dropped. OrderedPublisher
 * places a queue with a single draining task in front of publish_event.
 */
#include "webd/shell/session_table.hpp"

#include "agent/base/sas_gate.hpp"
#include "core/classify.hpp"
#include "runtime/clock.hpp"

#include "runtime/oneshot.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

namespace nilvo::webd {

namespace asio = boost::asio;

namespace {

// A linear search, short because release_session trims the list to 64 ids. Call it only under the
// lock, in the same hold as the change it permits; otherwise the transfer could end in between.
bool has_ended(const SessionTable& t, const std::string& id) {
  return std::find(t.ended.begin(), t.ended.end(), id) != t.ended.end();
}

// Inserts under the lock; the replaced value is released after it.
// Nothing is kept for a transfer that has already ended (a registration that lost the race
// with the transfer's own end).
template <class Map, class Value>
asio::awaitable<void> insert_entry(LivePtr live, Map SessionTable::*map, std::string id, Value value) {
  // Declared outside the locked block so that its destructor runs after the guard's. A refused
  // `value` likewise stays in the parameter until the coroutine is gone.
  std::optional<typename Map::mapped_type> replaced;
  {
    auto guard = co_await live->table_lock().lock();
    auto& table = live->table();
    if (has_ended(table, id)) co_return;
    auto& m = table.*map;
    if (auto it = m.find(id); it != m.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(value);
    } else {
      m.emplace(std::move(id), std::move(value));
    }
  }
}

// The entry of `id` in `map`, moved out; nullopt when absent. Only under the lock.
template <class Map>
std::optional<typename Map::mapped_type> take(Map& map, const std::string& id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  // Moving before the erase leaves only an emptied value to destroy under the lock; the caller
  // decides when the real one goes.
  auto value = std::move(it->second);
  map.erase(it);
  return value;
}

// The entry of `id` in `map`, copied; nullopt when absent. Takes the lock.
template <class Map>
asio::awaitable<std::optional<typename Map::mapped_type>> copy_entry(LivePtr live, Map SessionTable::*map,
                                                                      std::string id) {
  // The guard lasts until the copy is made, so the entry cannot vanish meanwhile. Callers then
  // work on the copy with the lock free.
  auto guard = co_await live->table_lock().lock();
  const auto& m = live->table().*map;
  auto it = m.find(id);
  if (it == m.end()) co_return std::nullopt;
  co_return it->second;
}

// Only under the lock.
RemovedSession take_control_entries(SessionTable& table, const std::string& id) {
  RemovedSession out;
  out.task = take(table.tasks, id);
  if (auto host = take(table.host_catalogs, id)) out.host_catalog = std::move(*host);
  out.client_commands = take(table.client_commands, id);
  out.client_stop = take(table.client_stops, id);
  return out;
}

// Times before the Unix epoch become 0, the value stamp_of reads as not yet set.
std::int64_t wall_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime::wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The stamp of `id`, made at its first use. Only under the lock.
SessionStamp& stamp_of(SessionTable& table, const std::string& id) {
  // operator[] creates a missing entry. The reference stays valid until that id is erased, even if
  // the map grows.
  auto& stamp = table.stamps[id];
  if (stamp.started_at_ms == 0) stamp.started_at_ms = wall_ms();
  return stamp;
}

// The start time always replaces the event's own, while the code only fills a gap: an event that
// already has a code keeps it.
void apply_stamp(const SessionStamp& stamp, ProgressEvent& event) {
  event.started_at_ms = stamp.started_at_ms;
  if (event.code.empty()) event.code = stamp.code;
}

}  // namespace

asio::awaitable<void> publish_event(LivePtr live, ProgressEvent event) {
  {
    auto guard = co_await live->table_lock().lock();
    auto& table = live->table();
    // A tick of a transfer that has ended meanwhile: it would bring the transfer back to life.
    if (has_ended(table, event.transfer_id)) co_return;
    // Stamping and recording share one lock hold with the check above, so release_session cannot
    // come between them and have its final event overwritten by a late tick.
    apply_stamp(stamp_of(table, event.transfer_id), event);
    table.last_events.insert_or_assign(event.transfer_id, event);
  }
  live->send(std::move(event));
}

void publish_event_detached(asio::any_io_executor ex, LivePtr live, ProgressEvent event) {
  runtime::spawn_detached(std::move(ex), publish_event(std::move(live), std::move(event)));
}

// Shared ownership lets the draining task finish the queue after the publisher itself is
// destroyed. `mu` is an ordinary mutex and must not be held across a co_await.
struct OrderedPublisher::State {
  struct Item {
    ProgressEvent event;
    std::optional<runtime::OneshotSender<bool>> out;  // told once the event is out
  };
  asio::any_io_executor ex;
  LivePtr live;
  std::mutex mu;
  std::deque<Item> queue;  // under mu
  bool draining = false;   // under mu: a task publishes the queue
};

namespace {

// Publishes the queue of `s` front to back until it is empty.
asio::awaitable<void> drain_ordered(std::shared_ptr<OrderedPublisher::State> s) {
  for (;;) {
    std::optional<OrderedPublisher::State::Item> item;
    {
      std::lock_guard lock(s->mu);
      // The empty check and the reset of `draining` need the same lock hold. An item queued just
      // afterwards then finds the flag false and starts a new task, so none is left stranded.
      if (s->queue.empty()) {
        s->draining = false;
        co_return;
      }
      item.emplace(std::move(s->queue.front()));
      s->queue.pop_front();
    }
    // Awaiting each event before taking the next is what gives the order.
    auto publishing = publish_event(s->live, std::move(item->event));
    co_await std::move(publishing);
    // Only items from publish carry a sender. It is told even when publish_event dropped the event
    // because the transfer had ended, so the waiter still resumes.
    if (item->out) (void)item->out->send(true);
  }
}

// Queues `item`; starts the task that publishes the queue when none runs.
void enqueue(const std::shared_ptr<OrderedPublisher::State>& s, OrderedPublisher::State::Item item) {
  bool start = false;
  {
    std::lock_guard lock(s->mu);
    s->queue.push_back(std::move(item));
    // exchange returns the old flag. The first of two quick items sees false and starts the task;
    // the second sees true and is left for that task to pick up.
    start = !std::exchange(s->draining, true);
  }
  // Started after the mutex is released, because drain_ordered locks the same one.
  if (start) runtime::spawn_detached(s->ex, drain_ordered(s));
}

}  // namespace

OrderedPublisher::OrderedPublisher(asio::any_io_executor ex, LivePtr live)
    : state_(std::make_shared<State>()) {
  state_->ex = std::move(ex);
  state_->live = std::move(live);
}

void OrderedPublisher::post(ProgressEvent event) { enqueue(state_, State::Item{std::move(event), std::nullopt}); }

asio::awaitable<void> OrderedPublisher::publish(ProgressEvent event) {
  auto [out, done] = runtime::oneshot<bool>();
  enqueue(state_, State::Item{std::move(event), std::move(out)});
  auto waiting = done.recv();
  (void)co_await std::move(waiting);
}

// This and the register functions down to register_view hand insert_entry a member pointer that
// selects the map. The awaitable is lazy: nothing is inserted until it is awaited or spawned.
asio::awaitable<void> register_task(LivePtr live, std::string id, runtime::Task<void> task) {
  return insert_entry(std::move(live), &SessionTable::tasks, std::move(id), std::move(task));
}

asio::awaitable<void> register_host_catalog(LivePtr live, std::string id, agent::HostStatePtr host) {
  return insert_entry(std::move(live), &SessionTable::host_catalogs, std::move(id), std::move(host));
}

asio::awaitable<void> register_client_commands(LivePtr live, std::string id, runtime::Sender<ClientCommand> commands) {
  return insert_entry(std::move(live), &SessionTable::client_commands, std::move(id), std::move(commands));
}

asio::awaitable<void> register_client_stop(LivePtr live, std::string id, runtime::Sender<ClientStop> stop) {
  return insert_entry(std::move(live), &SessionTable::client_stops, std::move(id), std::move(stop));
}

asio::awaitable<void> register_progress(LivePtr live, std::string id, agent::TransferProgressPtr progress) {
  return insert_entry(std::move(live), &SessionTable::progress, std::move(id), std::move(progress));
}

asio::awaitable<void> register_peer_link(LivePtr live, std::string id, PeerLinkEntry link) {
  return insert_entry(std::move(live), &SessionTable::peer_connections, std::move(id), std::move(link));
}

asio::awaitable<void> register_view(LivePtr live, std::string id, SessionView view) {
  return insert_entry(std::move(live), &SessionTable::views, std::move(id), std::move(view));
}

asio::awaitable<void> register_session_code(LivePtr live, std::string id, std::string code) {
  auto guard = co_await live->table_lock().lock();
  auto& table = live->table();
  if (has_ended(table, id)) co_return;
  // Changes the stamp in place rather than replacing it, which preserves the start time. Events
  // published from now on get the code; the one already recorded is not rewritten.
  stamp_of(table, id).code = std::move(code);
}

void register_progress_detached(asio::any_io_executor ex, LivePtr live, std::string id,
                                agent::TransferProgressPtr progress) {
  runtime::spawn_detached(std::move(ex), register_progress(std::move(live), std::move(id), std::move(progress)));
}

// Both entries are copied in one lock hold, so they describe the same moment. Either can be absent
// without the other.
asio::awaitable<PeerSpeedtestLookup> lookup_peer_speedtest(LivePtr live, std::string id) {
  PeerSpeedtestLookup out;
  auto guard = co_await live->table_lock().lock();
  const auto& table = live->table();
  if (auto it = table.progress.find(id); it != table.progress.end()) out.progress = it->second;
  if (auto it = table.peer_connections.find(id); it != table.peer_connections.end()) out.link = it->second;
  co_return out;
}

asio::awaitable<agent::HostStatePtr> lookup_host_catalog(LivePtr live, std::string id) {
  auto looking = copy_entry(std::move(live), &SessionTable::host_catalogs, std::move(id));
  auto found = co_await std::move(looking);
  // An unknown id and a stored null pointer look the same to the caller.
  co_return found ? std::move(*found) : nullptr;
}

asio::awaitable<bool> send_client_command(LivePtr live, std::string id, ClientCommand indices) {
  auto looking = copy_entry(std::move(live), &SessionTable::client_commands, std::move(id));
  // Sending through a copy of the sender means that waiting on a full channel blocks no other
  // table operation.
  auto sender = co_await std::move(looking);
  if (!sender) co_return false;
  auto sending = sender->send(std::move(indices));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

asio::awaitable<bool> try_stop_client(LivePtr live, std::string id, ClientStop stop) {
  auto looking = copy_entry(std::move(live), &SessionTable::client_stops, std::move(id));
  auto sender = co_await std::move(looking);
  if (!sender) co_return false;
  co_return sender->try_send(std::move(stop)).has_value();
}

// Takes only the control entries. Progress, link, view, stamp and latest event stay, and the id is
// not marked as ended, so its events are still published.
asio::awaitable<RemovedSession> remove_session(LivePtr live, std::string id) {
  auto guard = co_await live->table_lock().lock();
  co_return take_control_entries(live->table(), id);
}

asio::awaitable<void> release_session(LivePtr live, std::string id, std::optional<ProgressEvent> last) {
  // These locals receive what is taken from the table. They are declared before the locked block
  // so that their destructors run once the lock is free.
  RemovedSession removed;
  std::optional<agent::TransferProgressPtr> progress;
  std::optional<PeerLinkEntry> link;
  std::optional<SessionView> view;
  std::optional<ProgressEvent> expired;
  bool tell = false;
  {
    auto guard = co_await live->table_lock().lock();
    auto& table = live->table();
    removed = take_control_entries(table, id);
    progress = take(table.progress, id);
    link = take(table.peer_connections, id);
    view = take(table.views, id);
    // On a second call the id is already listed: `last` is neither recorded nor sent, and the
    // history does not get the id twice.
    if (!has_ended(table, id)) {
      if (last) {
        // Must come before the stamp is erased below. The other way round, stamp_of would create a
        // fresh stamp with a later start time and leave it in the map.
        apply_stamp(stamp_of(table, id), *last);
        table.last_events.insert_or_assign(id, *last);
        tell = true;
      }
      table.stamps.erase(id);
      table.ended.push_back(id);
      // With 64 ids kept, the next one makes 65: the oldest id goes together with its final event,
      // and 64 remain.
      if (table.ended.size() > kEndedSessionHistory) {
        expired = take(table.last_events, table.ended.front());
        table.ended.pop_front();
      }
    }
  }
  // The table kept its own copy, so the event can be moved out here.
  if (tell) live->send(std::move(*last));
  // Everything else taken goes here, after the lock.
}

void release_session_detached(asio::any_io_executor ex, LivePtr live, std::string id) {
  runtime::spawn_detached(std::move(ex), release_session(std::move(live), std::move(id)));
}

// The version mismatch is tested first. The refused-code case needs the whole text to equal one of
// the two forms of peer_refused_code_error and sets "peerRefusedCode".
void set_error(ProgressEvent& event, std::string_view text) {
  event.error = std::string(text);
  if (core::classify_failure(text) == core::FailureClass::VersionMismatch) {
    event.error_code = "upgradeRequired";
  } else if (text == agent::peer_refused_code_error(true) || text == agent::peer_refused_code_error(false)) {
    event.error_code = "peerRefusedCode";
  } else {
    // Clearing matters when an event is reused, since it could still carry the code of an earlier
    // error.
    event.error_code.clear();
  }
}

}  // namespace nilvo::webd
