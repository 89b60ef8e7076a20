#pragma once
// Shared by the command-line tests: parsing a word list, and running the real program with
// its output in files.

#include "cli/parse.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

namespace nilvo::cli::test_support {

std::variant<Cli, ParseExit> parse_words(std::initializer_list<const char*> words);
// The record of a command line that must parse (a test failure otherwise, and an empty record).
Cli parsed_ok(std::initializer_list<const char*> words);

// A test with a fresh folder of its own under /tmp (`dir_`), removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir_;
};

std::string slurp(const std::filesystem::path& p);

// Starts `bin` with `args` and the environment `env`, plus this process's sanitizer options
// with leak reports off (the program ends with detached tasks still suspended, as designed).
// Standard input is `in` (a descriptor of the caller's), else /dev/null; standard output and
// error go to `out` and `err`. -1 when the program could not be started.
pid_t spawn_program(const std::string& bin, std::vector<std::string> args, std::vector<std::string> env,
                    const std::filesystem::path& out, const std::filesystem::path& err, int in = -1);

// The exit status (128 + signal number for a signal), or -1 after `limit` (the process is killed).
int wait_program(pid_t pid, std::chrono::seconds limit);

}  // namespace nilvo::cli::test_support
