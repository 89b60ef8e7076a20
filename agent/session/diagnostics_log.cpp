#include "agent/session/diagnostics_log.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>

namespace nilvo::agent {

namespace {

struct DiagnosticsCells {
  std::atomic<bool> diagnostics_switch{true};
  std::mutex log_lock;
  std::deque<ConnectionRecord> log;
  std::shared_mutex provider_lock;
  std::function<std::string()> provider;
};

DiagnosticsCells& cells() {
  static DiagnosticsCells c;
  return c;
}

}  // namespace

void store_diagnostics_switch(bool on) {
  cells().diagnostics_switch.store(on);
  if (!on) {
    std::lock_guard lock(cells().log_lock);
    cells().log.clear();
  }
}

bool diagnostics_enabled() { return cells().diagnostics_switch.load(); }

void record_connection(ConnectionRecord record) {
  std::lock_guard lock(cells().log_lock);
  // The caller checked the switch before it built the record; switched off since, the log was
  // emptied under this lock after the switch was stored, so the record is not kept.
  if (!cells().diagnostics_switch.load()) return;
  while (cells().log.size() >= kMaxConnectionRecords) cells().log.pop_front();
  cells().log.push_back(std::move(record));
}

std::vector<ConnectionRecord> connection_records() {
  std::lock_guard lock(cells().log_lock);
  return {cells().log.begin(), cells().log.end()};
}

void set_diagnostics_network_id_provider(std::function<std::string()> provider) {
  std::unique_lock lock(cells().provider_lock);
  cells().provider = std::move(provider);
}

std::string diagnostics_network_id() {
  std::function<std::string()> provider;
  {
    std::shared_lock lock(cells().provider_lock);
    provider = cells().provider;
  }
  return provider ? provider() : std::string();
}

}  // namespace nilvo::agent
