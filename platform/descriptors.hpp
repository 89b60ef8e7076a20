#pragma once
// Descriptors and the programs this process starts. Every descriptor the programs open is
// close-on-exec, so that a program they start holds none of their sockets or files: a browser
// that kept a listening socket would keep its port after the daemon has gone, answering
// nothing. Sockets made by Asio (listeners, accepted and connected sockets) are not
// close-on-exec from their creation: `close_on_exec` marks them where they are opened. A child
// is started by `spawn_child`, which closes everything but standard input, output and error
// in the child whatever the flags say.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

namespace nilvo::platform {

// Raises this process's soft limit of open descriptors to its hard limit (at most 1,048,576, the
// kernel's default ceiling), called first thing by each program: a send keeps every offered file
// open until the peer has it, and a desktop session's usual soft limit of 1,024 is below a
// folder's 4,096 entries. Nothing here waits on descriptors with select(2), which such numbers
// would break. Returns the soft limit in effect afterwards (0 when it cannot be read).
std::uint64_t raise_open_file_limit();

// Sets FD_CLOEXEC on `fd`; false when the descriptor is not open.
bool close_on_exec(int fd);

// What the child's standard descriptors are: standard input is always /dev/null; output and
// error are the parent's own, /dev/null, or the given descriptor.
struct ChildIo {
  static constexpr int kInherit = -1;
  static constexpr int kDevNull = -2;
  int out = kInherit;
  int err = kInherit;
};

// Where the child runs: its working folder (empty: the parent's) and, with `new_session`, in a
// session of its own, without a controlling terminal (so it can open no console of ours).
struct ChildPlace {
  std::string working_dir;
  bool new_session = false;
};

// Starts `argv` (argv[0] looked up on PATH, no shell) with the parent's environment, only
// descriptors 0, 1 and 2, an empty signal mask and SIGPIPE at its default. The child's id.
// Error: "start <program>: <system error>" (or "start: no program").
std::expected<pid_t, std::string> spawn_child(const std::vector<std::string>& argv, ChildIo io = {},
                                              const ChildPlace& place = {});

// Sets on `attr` what every program this process starts gets: an empty signal mask and SIGPIPE
// at its default (this process blocks signals on its threads and ignores SIGPIPE, and a child
// would inherit both through exec). The flags it needs are returned, for the caller to add to
// its own in posix_spawnattr_setflags.
short reset_child_signals(posix_spawnattr_t& attr);

}  // namespace nilvo::platform
