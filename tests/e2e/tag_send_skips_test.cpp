// `nilvo tag send` with a list that names what it cannot send: through a real signed-in hub
// with its tag service, a real recipient accepting the offer from the command line. The good
// files arrive, the left-out entries are named on the sender and counted on both sides, and
// the sender ends as `nilvo send` does: failing unless --skip-unsendable accepts that.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/signed_in_hub.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <unistd.h>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TagSendSkips : public SignedInHub {
 protected:
  std::vector<std::string> tag(std::vector<std::string> rest, bool json = false) const {
    rest.insert(rest.begin(), {"--yes", "tag", "--signal", hub_url_});
    if (json) rest.insert(rest.begin(), "--json");
    return rest;
  }

  // The id of the first incoming offer `who` lists within 30 s; empty when none comes.
  std::string incoming_offer_id(const std::string& who) {
    std::string id;
    wait_until([&] {
      id = incoming_offer_in(nilvo(who, tag({"offers"}, true), 30s).out);
      return !id.empty();
    }, 30s);
    return id;
  }

  static std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
};

TEST_F(TagSendSkips, GoodFilesArriveAndTheLeftOutAreNamedAndCounted) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(login("alice"));
  ASSERT_NO_FATAL_FAILURE(login("bob"));
  ASSERT_EQ(nilvo("alice", tag({"claim", "alice_t"})).status, 0);
  ASSERT_EQ(nilvo("bob", tag({"claim", "bob_t"})).status, 0);

  const fs::path src = dir_ / "src";
  const std::string blob = random_bytes(300 * 1024 + 5, 39);
  write_file(src / "data.bin", blob);
  write_file(src / "locked.bin", "no one may read this");
  write_file(src / "album" / "one.txt", "one\n");
  write_file(src / "album" / "secret.txt", "secret\n");
  fs::create_symlink(src / "nowhere", src / "album" / "gone");  // names a path that is not there
  fs::permissions(src / "locked.bin", fs::perms::none);
  fs::permissions(src / "album" / "secret.txt", fs::perms::none);
  // As root the sender runs without the capabilities that read past a file's mode.
  std::vector<std::string> sender_prefix;
  if (::geteuid() == 0)
    sender_prefix = {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search"};

  // A path that is not there at all is a typing error: the command ends before it offers
  // anything.
  const std::string nowhere = (src / "nowhere.bin").string();
  auto missing = nilvo("alice", tag({"send", "bob_t", (src / "data.bin").string(), nowhere}), 60s);
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_NE(missing.err.find("nilvo: error: " + nowhere + ": No such file or directory\n"), std::string::npos)
      << missing.err;
  EXPECT_EQ(nilvo("bob", tag({"offers"})).out, "(no pending offers)\n");
  // A name that is not valid Unicode is no name the recipient could be shown: nothing is offered.
  const fs::path latin1 = src / "caf\xE9.txt";
  write_file(latin1, "latin-1\n");
  auto unnamed = nilvo("alice", tag({"send", "bob_t", (src / "data.bin").string(), latin1.string()}), 60s);
  EXPECT_EQ(unnamed.status, 1) << unnamed.err;
  EXPECT_NE(unnamed.err.find("nilvo: error: cannot offer '" + (src / "caf").string() + "\\u{fffd}.txt': it has no file name\n"),
            std::string::npos)
      << unnamed.err;
  EXPECT_EQ(nilvo("bob", tag({"offers"})).out, "(no pending offers)\n");
  fs::remove(latin1);

  const std::string permission = "(cannot be read: Permission denied (os error 13))";
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "--skip-unsendable" : "plain");
    const fs::path got = dir_ / (accepted ? "got-accepted" : "got-plain");
    fs::create_directories(got);
    std::vector<std::string> args = sender_prefix;
    args.push_back(NILVO_BIN);
    for (auto& a : tag({"send", "bob_t", (src / "data.bin").string(), (src / "locked.bin").string(),
                        (src / "album").string()}))
      args.push_back(std::move(a));
    if (accepted) args.push_back("--skip-unsendable");
    auto sender = testkit::spawn_child(args, env("alice"));
    ASSERT_TRUE(sender) << sender.error();
    const std::string id = incoming_offer_id("bob");
    ASSERT_FALSE(id.empty()) << (*sender)->err();
    auto recipient = nilvo("bob", tag({"offers", "accept", id, "--out", got.string()}, true), 120s);
    const int status = (*sender)->wait(60s).value_or(-1);
    const std::string serr = (*sender)->err();
    const std::string both = serr + "\n---\n" + recipient.err;

    // The recipient has every file that could be sent and none of the others, and is told how
    // many were left out.
    EXPECT_EQ(recipient.status, 0) << both;
    EXPECT_EQ(read_file(got / "data.bin"), blob);
    EXPECT_EQ(read_file(got / "album" / "one.txt"), "one\n");
    for (const char* absent : {"locked.bin", "album/secret.txt", "album/gone"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(got / absent))) << absent;
    EXPECT_NE(recipient.err.find("note: the sender left out 3 folder entries that cannot be sent"), std::string::npos)
        << both;
    const auto done = json_lines(recipient.out);
    ASSERT_FALSE(done.empty()) << recipient.out;
    EXPECT_EQ(done.back().value("event", ""), "done");
    EXPECT_EQ(done.back().value("skipped", 0), 3) << done.back().dump();

    // The sender named each entry it left out and ends as `nilvo send` does.
    for (const std::string& note : {std::string("note: not sent: album/gone (symlink)\n"),
                                   "note: not sent: album/secret.txt " + permission + "\n",
                                   "note: not sent: locked.bin " + permission + "\n"})
      EXPECT_NE(serr.find(note), std::string::npos) << note << "\n" << both;
    if (accepted) {
      EXPECT_EQ(status, 0) << both;
      EXPECT_NE(serr.find("note: left out 3 folder entries that cannot be sent (named above)\n"), std::string::npos)
          << serr;
      EXPECT_TRUE((*sender)->out().starts_with("sent to @bob_t (")) << (*sender)->out();
    } else {
      EXPECT_EQ(status, 1) << both;
      EXPECT_TRUE(serr.ends_with("nilvo: error: left out 3 folder entries that cannot be sent (named above); "
                                 "everything else was sent \xE2\x80\x94 pass --skip-unsendable to accept that\n"))
          << serr;
      EXPECT_EQ((*sender)->out(), "") << "no summary of a whole send";
    }
    EXPECT_EQ(nilvo("bob", tag({"offers"})).out, "(no pending offers)\n") << "the offer is closed";
  }
}

}  // namespace
}  // namespace nilvo::e2e
