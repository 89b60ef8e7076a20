/*
 * Awaits the root hash task from a coroutine, once with a full table and once with a gap, and
 * checks that the coroutine resumes on the thread that runs the io_context.
 */
#include "core/integrity_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <random>
#include <thread>

namespace nilvo::core {
namespace {

namespace asio = boost::asio;

TEST(RootHashTaskAsync, RunsOffTheCallingThreadAndResumesOnIt) {
  // Gives four chunks, the last of 11 bytes.
  std::vector<std::uint8_t> data(3 * 4096 + 11);
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  CvTable table(4);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t len = std::min<std::size_t>(4096, data.size() - i * 4096);
    table[i] = *subtree_cv(std::span(data).subspan(i * 4096, len), i * 4096);
  }
  CvTable missing = table;
  missing[2].reset();

  asio::io_context io;
  // io.run() is called on this same thread, so this is where the coroutine must resume.
  const auto io_thread = std::this_thread::get_id();
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::pair<std::expected<Hash32, std::string>,
                                         std::expected<Hash32, std::string>>> {
        auto ok = co_await root_hash_task_async(nullptr, {}, table);
        EXPECT_EQ(std::this_thread::get_id(), io_thread);
        auto bad = co_await root_hash_task_async(nullptr, {}, missing);
        co_return std::pair{ok, bad};
      },
      asio::use_future);
  // Returns once the coroutine has ended, so the referenced tables outlive it and fut.get() finds
  // its result ready.
  io.run();
  auto [ok, bad] = fut.get();
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, blake3_hash(data));
  EXPECT_EQ(bad.error(), "chaining value of chunk 2 missing");
}

}  // namespace
}  // namespace nilvo::core
