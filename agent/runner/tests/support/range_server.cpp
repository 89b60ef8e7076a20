// The local Range file server of the receiver module's tests.
#include "agent/recv/tests/support/range_server.cpp"
