#pragma once
// The client state file `cloud_uploads.json` of the profile folder: the resumable uploads under
// way and the latest speed test per storage server. Every failure reads as the empty store and
// no operation reports one; each change is one load-change-save cycle (serialised within the
// process).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::cloud {

struct ResumeEntry {
  std::string upload_id;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
};

struct SpeedtestRecord {
  std::uint64_t mb = 0;
  std::uint64_t parallel = 0;
  double single_up_bps = 0;
  double parallel_up_bps = 0;
  double single_down_bps = 0;
  double parallel_down_bps = 0;
  std::optional<std::string> protocol;
  std::optional<double> quic_up_bps;
  std::int64_t at = 0;
};

struct ResumeStore {
  std::map<std::string, ResumeEntry> uploads;
  std::map<std::string, SpeedtestRecord> speedtests;
};

// The file's text and its reader (empty store on any fault).
std::string serialize_cloud_state(const ResumeStore& store);
std::optional<ResumeStore> parse_cloud_state(std::string_view text);

std::optional<std::filesystem::path> cloud_state_path();
ResumeStore load_cloud_state();
void save_cloud_state(const ResumeStore& store);
void save_resume_entry(const std::string& key, const ResumeEntry& entry);
void forget_resume_entry(const std::string& key);
std::optional<SpeedtestRecord> stored_speedtest(const std::string& key);
// The record with `at` set to now.
// False when the record could not be saved (a locked profile, a folder that cannot be written).
bool update_cloud_state(const std::string& key, SpeedtestRecord record);
// Removes the record of `key`; saves only when one was removed.
void forget_speedtest(const std::string& key);
// stored_speedtest unless NILVO_CLOUD_SPEEDTEST_TUNE switches tuning off.
std::optional<SpeedtestRecord> tuning_speedtest(const std::string& key);

}  // namespace nilvo::cloud
