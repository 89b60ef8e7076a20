#include "webd/shell/job_json.hpp"

namespace nilvo::webd {

nlohmann::json job_transfers_json(const std::vector<core::JobProgress>& jobs) {
  const auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json transfers = nlohmann::json::array();
  for (const auto& j : jobs) {
    transfers.push_back(nlohmann::json{{"active", j.active},
                                       {"bytesPerSec", j.bytes_per_sec},
                                       {"cancelled", j.cancelled},
                                       {"done", j.done},
                                       {"doneMsg", text(j.done_msg)},
                                       {"error", text(j.error)},
                                       {"etaMs", j.eta_ms},
                                       {"id", j.id},
                                       {"label", j.label},
                                       {"total", j.total},
                                       {"uploading", j.uploading}});
  }
  return transfers;
}

}  // namespace nilvo::webd
