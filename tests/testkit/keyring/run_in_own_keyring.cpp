// Runs a command in a session keyring of its own (tests/testkit/keyring/own_keyring.hpp), for
// the tests that are not test programs of ours (node's test runner, shell scripts):
//
//   nilvo_own_keyring node --test page.test.mjs
#include "tests/testkit/keyring/own_keyring.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  (void)nilvo::testkit::join_own_keyring();
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], std::strerror(errno));
  return 127;
}
