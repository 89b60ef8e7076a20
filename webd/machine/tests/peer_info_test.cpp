// The public-address task of a connected peer link against a local echo service.
#include "webd/machine/peer_info.hpp"

#include "agent/progress/transfer_progress.hpp"
#include "webd/tests/support/stub_hub.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nilvo::webd {
namespace {

namespace asio = boost::asio;
using testing::Bodies;
using testing::StubHub;

struct EchoUrl {
  explicit EchoUrl(const std::string& url) { ::setenv("NILVO_PUBLIC_IP_URL", url.c_str(), 1); }
  ~EchoUrl() { ::unsetenv("NILVO_PUBLIC_IP_URL"); }
};

TEST(PeerInfo, PublicAddressAskedOncePerTransfer) {
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  auto live = std::make_shared<LiveSessions>();
  struct Case {
    std::string body;
    std::optional<std::string> stored;
  } cases[] = {{" 203.0.113.7 \n", "203.0.113.7"}, {"2001:db8::5", "2001:db8::5"}, {"<html>oops</html>", std::nullopt}};
  for (const auto& c : cases) {
    StubHub echo(Bodies{{"/", c.body}});
    EchoUrl url(echo.url());
    auto progress = std::make_shared<agent::TransferProgress>();
    rt.block_on(webd_public_ip("T1", live, progress, PeerLinkEntry{nullptr, true}));
    EXPECT_EQ(agent::progress_optional_text(*progress), c.stored) << c.body;
    // A second connection of the transfer replaces the first and asks again only when nothing
    // was stored.
    rt.block_on(webd_public_ip("T1", live, progress, PeerLinkEntry{nullptr, false}));
    EXPECT_EQ(echo.requests(), c.stored ? 1 : 2) << c.body;
  }
  auto found = rt.block_on(lookup_peer_speedtest(live, "T1"));
  ASSERT_TRUE(found.link);
  EXPECT_FALSE(found.link->relayed) << "the later connection replaced the first";
  // An echo service that does not answer leaves the address unknown.
  StubHub silent(Bodies{}, true);
  EchoUrl url(silent.url());
  auto progress = std::make_shared<agent::TransferProgress>();
  rt.block_on(webd_public_ip("T2", live, progress, PeerLinkEntry{nullptr, false}));
  EXPECT_FALSE(agent::progress_optional_text(*progress));
}

}  // namespace
}  // namespace nilvo::webd
