#pragma once
// The job tables' progress rows as the cloud and storage routes send them: one object per job,
// members in name order, absent texts as null.

#include "core/job_table.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace nilvo::webd {

nlohmann::json job_transfers_json(const std::vector<core::JobProgress>& jobs);

}  // namespace nilvo::webd
