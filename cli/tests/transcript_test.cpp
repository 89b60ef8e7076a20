// What the command line shows for a few whole runs of the real program, held against the
// transcripts in cli/tests/transcripts/: a send and its receive, a security code the receiver
// does not confirm, an offer of a 1 GiB folder (hashed before it is offered, with its meter),
// and a receive that fails. Both standard streams and the exit status of every process are
// compared byte for byte, after masking what differs from run to run: the scratch folder, the
// hub's address, every number, and the hashing meter's redraws (their count depends on the
// machine's speed; the final line stays). NILVO_RECORD_TRANSCRIPTS=1 writes the files from this
// run instead of comparing.
#include "cli/tests/support/local_hub.hpp"
#include "cli/tests/support/program.hpp"
#include "tests/testkit/regex.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nilvo::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::LocalHub;
using test_support::slurp;

struct Proc {
  std::string who;
  pid_t pid = -1;
  fs::path out, err;
  int status = -1;
};

class Transcripts : public test_support::TempDirTest {
 protected:
  Proc start(const std::string& who, std::vector<std::string> args, int in = -1) {
    Proc r;
    r.who = who;
    r.out = dir_ / (who + ".out");
    r.err = dir_ / (who + ".err");
    fs::create_directories(dir_ / who / "config");
    fs::create_directories(dir_ / who / "keys");
    std::vector<std::string> env{
        "NILVO_CONFIG_ROOT=" + (dir_ / who / "config").string(),
        "NILVO_KEYCHAIN_DIR=" + (dir_ / who / "keys").string(),
        "NILVO_STUN_URL=stun:127.0.0.1:9",
        "NILVO_ADVERTISE_IP=127.0.0.1",
        "NILVO_QUIC_DIRECT_UPGRADE=off",
        "NILVO_RECEIPT_DIR=" + (dir_ / who / "receipts").string(),
        "HOME=" + (dir_ / who).string(),
        "PATH=/usr/bin:/bin",
    };
    r.pid = test_support::spawn_program(NILVO_BIN, std::move(args), std::move(env), r.out, r.err, in);
    EXPECT_NE(r.pid, -1);
    return r;
  }

  // The connection options of both sides: code, hub and wait.
  std::vector<std::string> room(std::vector<std::string> args) const {
    for (const std::string& a : {std::string("--code"), code_, std::string("--signal"), hub_.url(),
                                  std::string("--wait"), std::string("60")})
      args.push_back(a);
    return args;
  }

  std::string masked(std::string text) const {
    auto replace_all = [&text](const std::string& from, const std::string& to) {
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    };
    replace_all(dir_.string(), "<dir>");
    replace_all(hub_.url(), "<hub>");
    replace_all(code_, "<code>");
    // The meter's redraws of one line; the line that ends it is kept.
    text = testkit::regex_replace(
        text, "\r\\[send\\] hashing the offer\u2026 [ 0-9]{3}%  \\([0-9]+\\.[0-9] GB/s\\)   ", "");
    // A delivery's rate, whose unit moves with the machine's pace.
    text = testkit::regex_replace(text, " at [0-9.]+ [A-Za-z]*/s\n", " at <rate>\n");
    return testkit::regex_replace(text, "[0-9]+", "#");
  }

  // Waits for every run, then holds their streams and statuses against transcripts/<name>.txt.
  void expect_transcript(const std::string& name, std::vector<Proc> runs) {
    std::string got;
    for (auto& r : runs) {
      r.status = test_support::wait_program(r.pid, 120s);
      got += "=== " + r.who + ": exit " + std::to_string(r.status) + "\n";
      got += "--- standard error\n" + masked(slurp(r.err));
      got += "--- standard output\n" + masked(slurp(r.out));
    }
    const fs::path golden = fs::path(NILVO_TRANSCRIPTS_DIR) / (name + ".txt");
    if (const char* record = std::getenv("NILVO_RECORD_TRANSCRIPTS"); record && std::string(record) == "1") {
      std::ofstream f(golden, std::ios::binary);
      f << got;
      ASSERT_TRUE(f.good()) << "cannot write " << golden;
      return;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden << " is missing; this run gave:\n" << got;
    EXPECT_EQ(got, slurp(golden)) << "(unmasked streams in " << dir_ << ")";
  }

  void write_random(const fs::path& path, std::size_t size, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
    std::ofstream(path, std::ios::binary) << data;
  }

  void TearDown() override {
    if (HasFailure()) return;  // the streams stay for a look
    TempDirTest::TearDown();
  }

  LocalHub hub_;
  const std::string code_ = "TRANSCRIPTROOMCODE" + std::to_string(::getpid()) + "QWERTYZ";
};

TEST_F(Transcripts, SendAndReceive) {
  write_random(dir_ / "in" / "data.bin", 300 * 1024 + 17, 7);
  fs::create_directories(dir_ / "got");
  Proc sender = start("sender", room({"--yes", "send", (dir_ / "in" / "data.bin").string()}));
  Proc receiver = start("receiver", room({"--yes", "recv", "--out", (dir_ / "got").string()}));
  expect_transcript("send_and_receive", {receiver, sender});
  EXPECT_EQ(slurp(dir_ / "got" / "data.bin"), slurp(dir_ / "in" / "data.bin"));
}

// The receiver's profile asks for the code to be compared; with nothing on standard input the
// answer is no, and the receiver ends with its own refusal. The sender is asked too (its peer
// requires the comparison, which --yes does not answer); its question stays open on a pipe with
// no answer, so the receiver's close is what ends it.
TEST_F(Transcripts, RefusedSecurityCode) {
  write_random(dir_ / "in" / "data.bin", 4096, 9);
  fs::create_directories(dir_ / "got");
  int unanswered[2];
  ASSERT_EQ(::pipe2(unanswered, O_CLOEXEC), 0);
  Proc sender = start("sender", room({"--yes", "send", (dir_ / "in" / "data.bin").string()}), unanswered[0]);
  ::close(unanswered[0]);
  Proc receiver =
      start("receiver", room({"--security-profile", "paranoid", "recv", "--out", (dir_ / "got").string()}));
  expect_transcript("refused_security_code", {receiver});
  (void)test_support::wait_program(sender.pid, 10s);
  ::close(unanswered[1]);
  EXPECT_NE(slurp(sender.err).find("the receiver refused the security code"), std::string::npos) << slurp(sender.err);
  EXPECT_FALSE(fs::exists(dir_ / "got" / "data.bin"));
}

// 1 GiB in a folder: the sender hashes all of it before the offer goes out and shows its meter;
// the receiver takes only the small file.
TEST_F(Transcripts, HashingOfferOfOneGibFolder) {
  const fs::path folder = dir_ / "in" / "folder";
  write_random(folder / "a-small.txt", 1000, 3);
  fs::create_directories(folder);
  {
    std::ofstream f(folder / "b-large.bin", std::ios::binary);
  }
  fs::resize_file(folder / "b-large.bin", (1ull << 30) - 1000);  // sparse: it reads as zeros
  fs::create_directories(dir_ / "got");
  Proc sender = start("sender", room({"--yes", "send", folder.string()}));
  Proc receiver = start("receiver", room({"--yes", "recv", "--files", "0", "--out", (dir_ / "got").string()}));
  expect_transcript("hashing_offer_of_one_gib_folder", {receiver, sender});
  EXPECT_EQ(slurp(dir_ / "got" / "folder" / "a-small.txt"), slurp(folder / "a-small.txt"));
}

// A destination that is a file ends the receive before the hub is asked.
TEST_F(Transcripts, FailedReceive) {
  std::ofstream(dir_ / "not-a-folder") << "x";
  Proc receiver = start("receiver", room({"--yes", "recv", "--out", (dir_ / "not-a-folder").string()}));
  expect_transcript("failed_receive", {receiver});
}

}  // namespace
}  // namespace nilvo::cli
