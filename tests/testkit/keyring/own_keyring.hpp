#pragma once
// Test programs keep the short-lived keys of the code they run (the account key a sign-in
// fetched, platform/user_keyring.hpp) in a session keyring of their own instead of the keyring
// of the user who runs them: the process joins a new, empty session keyring, which the programs
// it starts inherit, and NILVO_KEYRING=session points the keyring layer at it. The keyring and
// its keys go with the last process that holds it, so a test run leaves none behind.

#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace nilvo::testkit {

// True when the process now holds a session keyring of its own (and NILVO_KEYRING names it).
inline bool join_own_keyring() {
  // A null name makes a new anonymous keyring (keyctl(2), KEYCTL_JOIN_SESSION_KEYRING).
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) return false;
  ::setenv("NILVO_KEYRING", "session", 1);
  return true;
}

}  // namespace nilvo::testkit
