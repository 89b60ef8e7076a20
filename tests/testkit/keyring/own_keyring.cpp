// Compiled into every test program: it joins a session keyring of its own before main runs
// (tests/testkit/keyring/own_keyring.hpp).
#include "tests/testkit/keyring/own_keyring.hpp"

namespace {

[[maybe_unused]] const bool joined = nilvo::testkit::join_own_keyring();

}  // namespace
