// The batch command's queue file: any text gives jobs or one of the fixed refusals, and every job
// handed out has an acceptable room code and at least one path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/room_code.hpp"
#include "cli/transfer_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto jobs = nilvo::cli::read_batch_queue(text, "queue.json");
  if (!jobs) {
    if (jobs.error().empty()) std::abort();
    return 0;
  }
  if (jobs->empty()) std::abort();
  for (const auto& job : *jobs) {
    if (nilvo::cli::room_code_error_text(job.code) || job.files.empty()) std::abort();
  }
  return 0;
}
