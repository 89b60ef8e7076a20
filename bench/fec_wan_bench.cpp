// Whole-file transfer time over a lossy emulated wide-area path, with and without the FEC lane,
// under the default congestion controller and under NILVO_CC=bbr, all in one run (root only:
// two network namespaces of our own joined by the link emulator of wan-pair.sh).
//
//   fec_wan_bench [MiB=64] [rtt_ms=50] [loss=0.02] [cap_s=300]
//
// One incompressible file goes from a sender session to a receiver session; only their QUIC
// sockets sit in the two namespaces. Data streams (FEC off) are the baseline. Each case runs in
// a child process of its own that is killed when it has not finished after cap_s seconds, so the
// bench always ends with four figures; an unfinished case reports how much of the file had
// reached the receiver's disk by then.

#include "transport/quic/io_thread.hpp"
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/fec/fec_send.hpp"
#include "agent/fec/tests/support/wan_link.hpp"
#include "agent/recv/tests/support/two_peers.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace nilvo;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
using Clock = std::chrono::steady_clock;

// What a child reports back through shared memory.
struct ChildReport {
  int finished = 0;  // 1 once the transfer returned
  int ok = 0;
  double secs = 0;
  char note[256] = {};
};

struct Figure {
  std::string cc;
  bool fec = false;
  bool ok = false;
  bool capped = false;
  double secs = 0;
  std::uint64_t moved = 0;  // bytes on the receiver's disk
  std::string note;
};

void set_env(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

// Bytes the receiver has written below `dir` (the file is incompressible and written chunk by
// chunk into a sparse partial file: its allocated blocks are the chunks that arrived).
std::uint64_t bytes_on_disk(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (it->is_regular_file(ec) && ::stat(it->path().c_str(), &st) == 0)
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// The child's side of one case: one transfer, its outcome in `report`.
void run_child(const agent::test::WanPath& path, const fs::path& src, const fs::path& dst, int cap_s,
               ChildReport* report) {
  transport::quic::Engine quic_engine;  // the QUIC I/O threads, as the programs have them
  quic_engine.install();
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  auto pair = path.quic_link_pair(rt);
  if (!pair) {
    std::snprintf(report->note, sizeof report->note, "%s", pair.error().c_str());
    report->finished = 1;
    return;
  }
  agent::test::TransferSetup setup{src, dst};
  setup.sender_options.fec_lane = agent::fec_send;
  setup.limit = std::chrono::seconds(cap_s + 60);  // the parent's cap comes first
  const auto t0 = Clock::now();
  auto out = agent::test::run_transfer(rt, *pair, setup);
  report->secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string note;
  bool ok = out.receiver.has_value() && out.ready.size() == 1;
  if (ok && agent::test::read_file(dst / src.filename()) != agent::test::read_file(src)) {
    ok = false;
    note = "content differs";
  }
  if (!ok && note.empty()) note = out.receiver ? std::string("not finished") : out.receiver.error();
  std::snprintf(report->note, sizeof report->note, "%s", note.c_str());
  report->ok = ok ? 1 : 0;
  report->finished = 1;
}

Figure run_one(const agent::test::WanPath& path, const char* cc, bool fec, const fs::path& src, int cap_s) {
  Figure f;
  f.cc = cc ? cc : "default (cubic)";
  f.fec = fec;
  const auto dst = agent::test::fresh_dir(std::string("dst-") + (cc ? cc : "cubic") + (fec ? "-fec" : "-streams"));
  void* shared = ::mmap(nullptr, sizeof(ChildReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    f.note = "mmap failed";
    return f;
  }
  auto* report = new (shared) ChildReport{};
  set_env("NILVO_CC", cc);
  set_env("NILVO_FEC", fec ? "1" : nullptr);
  std::fflush(nullptr);
  const auto t0 = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    run_child(path, src, dst, cap_s, report);
    std::fflush(nullptr);
    ::_exit(0);
  }
  if (child < 0) {
    f.note = "fork failed";
    ::munmap(shared, sizeof(ChildReport));
    return f;
  }
  int status = 0;
  bool ended = false;
  while (!ended) {
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) {
      ended = true;
      break;
    }
    if (Clock::now() - t0 >= std::chrono::seconds(cap_s)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    f.moved = bytes_on_disk(dst);  // before the kill: what arrived within the cap
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    f.capped = true;
    f.secs = cap_s;
  } else if (report->finished) {
    f.ok = report->ok != 0;
    f.secs = report->secs;
    f.note = report->note;
    f.moved = f.ok ? fs::file_size(src) : bytes_on_disk(dst);
  } else {
    f.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    f.moved = bytes_on_disk(dst);
    f.note = WIFSIGNALED(status) ? "child ended by signal " + std::to_string(WTERMSIG(status))
                                 : "child ended with status " + std::to_string(WEXITSTATUS(status));
  }
  ::munmap(shared, sizeof(ChildReport));
  fs::remove_all(dst);
  return f;
}

std::string figure_text(const Figure& f, std::uint64_t size) {
  char buf[256];
  const double mib = static_cast<double>(size) / kMiB;
  const double moved = std::min<double>(static_cast<double>(f.moved), static_cast<double>(size)) / kMiB;
  if (f.ok) {
    std::snprintf(buf, sizeof buf, "%.1f s (%.2f MB/s)", f.secs, static_cast<double>(size) / f.secs / 1e6);
  } else if (f.capped) {
    std::snprintf(buf, sizeof buf, "did not finish in %.0f s (%.1f MiB of %.0f moved)", f.secs, moved, mib);
  } else {
    std::snprintf(buf, sizeof buf, "failed after %.1f s: %s (%.1f MiB of %.0f moved)", f.secs, f.note.c_str(), moved,
                  mib);
  }
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const auto printing = nilvo::runtime::print_events_to_stderr();
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const double rtt_ms = argc > 2 ? std::atof(argv[2]) : 50;
  const double loss = argc > 3 ? std::atof(argv[3]) : 0.02;
  const int cap_s = argc > 4 ? std::atoi(argv[4]) : 300;
  if (auto why = agent::test::wan_unavailable()) {
    std::fprintf(stderr, "fec_wan_bench: %s\n", why->c_str());
    return 2;
  }
  agent::test::WanShape shape;
  shape.delay_ms = rtt_ms / 2;
  shape.loss = loss;
  auto path = agent::test::WanPath::up(shape);
  if (!path) {
    std::fprintf(stderr, "fec_wan_bench: %s\n", path.error().c_str());
    return 1;
  }
  const std::uint64_t size = mib * kMiB;
  auto src = agent::test::fresh_dir("src") / "payload.bin";
  agent::test::write_file(src, size, 0);
  set_env("NILVO_TEST_FEC_DROP_EVERY", nullptr);

  std::printf("fec_wan_bench: %llu MiB file, RTT %.0f ms, loss %.1f%% each way, link %.0f Mbit/s, cap %d s per run\n",
              static_cast<unsigned long long>(mib), rtt_ms, loss * 100, shape.rate_mbit, cap_s);
  std::fflush(stdout);
  std::vector<Figure> figures;
  for (const char* cc : {static_cast<const char*>(nullptr), "bbr"}) {
    for (bool fec : {false, true}) {
      auto f = run_one(**path, cc, fec, src, cap_s);
      std::printf("  cc=%-16s %-9s %s\n", f.cc.c_str(), fec ? "FEC lane" : "streams", figure_text(f, size).c_str());
      std::fflush(stdout);
      figures.push_back(std::move(f));
    }
  }
  std::printf("\n%-18s %-9s %s\n", "congestion", "lane", "figure");
  const Figure* best = nullptr;
  for (const auto& f : figures) {
    std::printf("%-18s %-9s %s\n", f.cc.c_str(), f.fec ? "FEC lane" : "streams", figure_text(f, size).c_str());
    if (f.ok && (!best || f.secs < best->secs)) best = &f;
  }
  if (best) {
    std::printf("fastest: cc=%s with %s (%.1f s)\n", best->cc.c_str(), best->fec ? "the FEC lane" : "data streams",
                best->secs);
  } else {
    std::printf("fastest: none finished within %d s\n", cap_s);
  }
  for (const auto& base : figures) {
    if (base.fec) continue;
    for (const auto& f : figures) {
      if (f.fec && f.cc == base.cc && f.ok && base.ok)
        std::printf("cc=%s: FEC lane / streams time = %.2f\n", f.cc.c_str(), f.secs / base.secs);
    }
  }
  fs::remove(src);
  return 0;
}
