// nilvod: the local web daemon.
#include "platform/descriptors.hpp"
#include "webd/daemon/daemon.hpp"

int main(int argc, char** argv) {
  nilvo::platform::raise_open_file_limit();
  return nilvo::webd::webd_main(argc, argv);
}
