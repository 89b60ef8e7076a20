/*
 * SecretsTest points NILVO_CONFIG_ROOT at a temporary folder, and a test then calls unlock() to
 * get an account with a key, or activates an account alone to work without one. read_raw() and
 * write_raw() go straight to the disk, past any sealing, to inspect records or plant damaged ones.
 * For tests across processes, run_child() starts the binary again and child_root_env() passes it
 * the parent's root, so both work on the same files.
 */
#pragma once
// Shared fixture of the local-secrets tests: a private configuration root, an in-memory
// keychain, and every process-wide cell reset around each test.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/identity.hpp"
#include "core/keychain.hpp"
#include "platform/keychain.hpp"

namespace nilvo::core::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty.
inline std::string read_raw(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Creates missing parent folders and replaces earlier content.
inline void write_raw(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                              static_cast<std::streamsize>(bytes.size()));
}

inline KeyBytes key_of(std::uint8_t fill) {
  KeyBytes k{};
  k.fill(fill);
  return k;
}

// Runs this test binary again with only `filter` and the extra environment; returns the
// exit status.
inline int run_child(const std::string& filter, const std::vector<std::string>& env = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // putenv keeps the pointer instead of copying the text; env outlives the call to execl, which
    // is long enough.
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    const std::string arg = "--gtest_filter=" + filter;
    ::execl("/proc/self/exe", "child", arg.c_str(), "--gtest_also_run_disabled_tests",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 and a failed execl 127, so neither passes for the 0 of
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* given = std::getenv("NILVO_TEST_CHILD_ROOT")) {
      root_ = given;  // a child process shares its parent's root
      // The parent still reads these files after the child ends, so the child must not delete
      // them.
      owns_root_ = false;
    } else {
      // mkdtemp writes the final name over the X's, so it needs a buffer it can change.
      std::string tmpl = (fs::temp_directory_path() / "nilvo-secrets-XXXXXX").string();
      root_ = ::mkdtemp(tmpl.data());
    }
    ::setenv("NILVO_CONFIG_ROOT", root_.c_str(), 1);
    // These values belong to the process, not to the test object, and would otherwise carry over
    // from the test before.
    set_active_account(std::nullopt);
    derive_profile_key(AccountKey{});
    set_identity_seed(std::nullopt);
    keychain_ = std::make_shared<platform::MemoryKeychain>();
    scoped_.emplace(keychain_);
  }

  void TearDown() override {
    scoped_.reset();
    set_active_account(std::nullopt);
    set_identity_seed(std::nullopt);
    ::unsetenv("NILVO_CONFIG_ROOT");
    if (owns_root_) {
      // With an error code, a failed clean-up does not throw.
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  // Activates `account` and installs its profile key.
  void unlock(const std::string& account, std::uint32_t gen = 1, std::uint8_t fill = 7) {
    // The account comes first, because a key for an account that is not active is discarded.
    set_active_account(account);
    derive_profile_key(AccountKey(key_of(fill), gen, account));
    ASSERT_TRUE(held_profile_key().has_value());
  }

  // Looked up on each call, so it follows the active account; a path kept from before a switch
  // still names the earlier folder.
  fs::path profile() const { return profile_dir().value(); }
  const fs::path& root() const { return root_; }
  std::string child_root_env() const { return "NILVO_TEST_CHILD_ROOT=" + root_.string(); }

  fs::path root_;
  bool owns_root_ = true;
  std::shared_ptr<platform::MemoryKeychain> keychain_;
  std::optional<platform::ScopedKeychainBackend> scoped_;
};

}  // namespace nilvo::core::testing
