// nilvod: the local web daemon.
#include "core/positional_file.hpp"
#include "platform/descriptors.hpp"
#include "webd/daemon/daemon.hpp"

int main(int argc, char** argv) {
  // Comes before the reservation, so the descriptors are reserved under whatever limit this call
  // leaves.
  nilvo::platform::raise_open_file_limit();
  nilvo::core::reserve_descriptors(nilvo::core::kDescriptorsAtStart);
  return nilvo::webd::webd_main(argc, argv);
}
