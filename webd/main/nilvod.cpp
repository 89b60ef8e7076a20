// nilvod: the local web daemon.
#include "webd/daemon/daemon.hpp"

int main(int argc, char** argv) { return nilvo::webd::webd_main(argc, argv); }
