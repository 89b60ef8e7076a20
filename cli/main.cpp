// The `nilvo` command line.
#include "cli/entry.hpp"
#include "core/positional_file.hpp"
#include "platform/descriptors.hpp"

int main(int argc, char** argv) {
  nilvo::platform::raise_open_file_limit();
  nilvo::core::reserve_descriptors(nilvo::core::kDescriptorsAtStart);
  return nilvo::cli::cli_main_thread(argc, argv);
}
