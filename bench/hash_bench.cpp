// Chunk hashing throughput on a 1 GiB file, single-threaded, beside `b3sum --num-threads 1`
// on the same file in the same run.
//
//   hash_bench [size_mib] [chunk_kib]     (defaults: 1024 MiB, 1024 KiB chunks)
//
// Figures: best of five rounds each, warm page cache. "chunk cv" reads every chunk by position
// and computes its chaining value, then merges the values to the root (what a sender and a
// verifying receiver do); "chunk hash" is the same in plain-hash mode; "whole file" is
// hash_file_blake3. The root from the chunk values is checked against b3sum's output.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/integrity.hpp"
#include "runtime/events.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nilvo::core::Hash32;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

double best_seconds(int runs, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

bool write_test_file(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> buf(1 << 17);  // 1 MiB
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& w : buf) {  // xorshift64
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(size - written, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  return static_cast<bool>(out);
}

// Runs b3sum on `file`, returning its hex digest ("" on failure).
std::string run_b3sum(const fs::path& file) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string path = file.string();
  char arg0[] = "b3sum", arg1[] = "--num-threads", arg2[] = "1", arg3[] = "--no-names";
  char* argv[] = {arg0, arg1, arg2, arg3, path.data(), nullptr};
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, "b3sum", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
  }
  ::close(fds[0]);
  return out.size() >= 64 ? out.substr(0, 64) : std::string();
}

Hash32 chunk_pass(const fs::path& file, const nilvo::core::ChunkGeometry& g,
                  nilvo::core::ChunkValueMode mode) {
  auto src = nilvo::core::open_chunk_source(file, g);
  if (!src) {
    std::fprintf(stderr, "hash_bench: open: %s\n", src.error().text.c_str());
    std::exit(1);
  }
  std::vector<std::uint8_t> buf;
  std::vector<Hash32> values;
  values.reserve(g.chunk_count);
  for (std::uint64_t i = 0; i < g.chunk_count; ++i) {
    auto v = nilvo::core::read_chunk_value(*src, i, mode, buf);
    if (!v) {
      std::fprintf(stderr, "hash_bench: read: %s\n", v.error().text.c_str());
      std::exit(1);
    }
    values.push_back(*v);
  }
  if (mode == nilvo::core::ChunkValueMode::Hash) return values.back();
  return *nilvo::core::root_from_cvs(values);
}

}  // namespace

int main(int argc, char** argv) {
  const auto printing = nilvo::runtime::print_events_to_stderr();
  const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t chunk_kib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::uint64_t size = size_mib << 20;
  const std::uint64_t chunk = chunk_kib << 10;
  if (size == 0 || !nilvo::core::is_cv_chunk_size(chunk)) {
    std::fprintf(stderr, "hash_bench: size must be > 0 and the chunk a power of two >= 1 KiB\n");
    return 2;
  }

  std::string tmpl = (fs::temp_directory_path() / "nilvo-hash-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("hash_bench: mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path file = dir / "data.bin";
  std::printf("file: %llu MiB, chunk size %llu KiB (single thread, warm cache, best of 5)\n",
              static_cast<unsigned long long>(size_mib),
              static_cast<unsigned long long>(chunk_kib));
  if (!write_test_file(file, size)) {
    std::fprintf(stderr, "hash_bench: cannot write %s\n", file.c_str());
    fs::remove_all(dir);
    return 1;
  }
  const auto g = nilvo::core::ChunkGeometry::of(size, chunk);
  const double gib = static_cast<double>(size) / (1 << 30);

  // Rounds alternate between the contenders so that a busy moment of the machine hits all of
  // them alike; each figure is its best round.
  chunk_pass(file, g, nilvo::core::ChunkValueMode::ChainingValue);  // warm the cache
  Hash32 root{};
  Hash32 whole{};
  std::string b3;
  double t_cv = 1e300, t_hash = 1e300, t_file = 1e300, t_b3 = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    t_cv = std::min(t_cv, best_seconds(1, [&] {
      root = chunk_pass(file, g, nilvo::core::ChunkValueMode::ChainingValue);
    }));
    t_b3 = std::min(t_b3, best_seconds(1, [&] { b3 = run_b3sum(file); }));
    t_hash = std::min(t_hash, best_seconds(1, [&] {
      chunk_pass(file, g, nilvo::core::ChunkValueMode::Hash);
    }));
    t_file = std::min(t_file, best_seconds(1, [&] { whole = *nilvo::core::hash_file_blake3(file); }));
  }

  const std::string ours = nilvo::core::hash_hex(root);
  std::printf("%-32s %8.3f s  %6.2f GiB/s\n", "chunk cv + root (ours)", t_cv, gib / t_cv);
  std::printf("%-32s %8.3f s  %6.2f GiB/s\n", "chunk hash (ours)", t_hash, gib / t_hash);
  std::printf("%-32s %8.3f s  %6.2f GiB/s\n", "hash_file_blake3 (ours)", t_file, gib / t_file);
  int rc = 0;
  if (b3.empty()) {
    std::printf("b3sum: not available, no baseline\n");
  } else {
    std::printf("%-32s %8.3f s  %6.2f GiB/s\n", "b3sum --num-threads 1", t_b3, gib / t_b3);
    std::printf("ratio chunk cv / b3sum: %.2f (target >= 0.90)\n", t_b3 / t_cv);
    const bool same = b3 == ours && nilvo::core::hash_hex(whole) == ours;
    std::printf("root %s b3sum: %s\n", same ? "matches" : "DIFFERS from", ours.c_str());
    if (!same) rc = 1;
  }
  fs::remove_all(dir);
  return rc;
}
