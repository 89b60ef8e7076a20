#include "platform/program_file.hpp"

#include <gtest/gtest.h>

#include <sys/auxv.h>

namespace nilvo::platform {
namespace {

namespace fs = std::filesystem;

// The file the kernel was asked to run (as the test runner named it) is the one reported.
TEST(ProgramFile, TheRunningExecutableAndItsFolder) {
  const auto* executed = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  ASSERT_NE(executed, nullptr);
  const auto path = program_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute()) << *path;
  EXPECT_TRUE(fs::equivalent(*path, executed)) << *path << " vs " << executed;
  EXPECT_EQ(program_folder(), path->parent_path());
  EXPECT_TRUE(fs::is_directory(*program_folder()));
}

}  // namespace
}  // namespace nilvo::platform
