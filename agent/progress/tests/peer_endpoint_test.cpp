// The far end as a peer speed test shows it: the address the far end reported comes first;
// without one, a direct QUIC link's remote address (never a relayed link's), and the link's
// round-trip time; no link gives neither.
#include "agent/progress/peer_endpoint.hpp"

#include "tests/testkit/link_pair.hpp"
#include "transport/quic/connection.hpp"

#include <gtest/gtest.h>

namespace nilvo::agent {
namespace {

TEST(PeerEndpoint, ReportedAddressFirstThenADirectQuicLink) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  auto pair = testkit::make_quic_link_pair(rt);
  ASSERT_TRUE(pair) << pair.error();
  const auto connection = transport::quic_connection(*pair->dialer);
  ASSERT_TRUE(connection);
  auto progress = make_transfer_progress();

  EXPECT_EQ(far_end_address(*progress, nullptr, false), std::nullopt);
  EXPECT_EQ(link_rtt_ms(nullptr), std::nullopt);
  EXPECT_EQ(far_end_address(*progress, connection.get(), false), "127.0.0.1");
  EXPECT_EQ(far_end_address(*progress, connection.get(), true), std::nullopt) << "a relay's address is not the peer's";
  const auto rtt = link_rtt_ms(connection.get());
  ASSERT_TRUE(rtt);
  EXPECT_GE(*rtt, 0.0);
  EXPECT_LT(*rtt, 1000.0);

  progress_set_list(*progress, "203.0.113.9");
  EXPECT_EQ(far_end_address(*progress, connection.get(), false), "203.0.113.9");
  EXPECT_EQ(far_end_address(*progress, nullptr, true), "203.0.113.9");
  EXPECT_EQ(far_end_address(*progress, connection.get(), false, true), "127.0.0.1") << "a LAN peer is its link's end";
  pair->reset();
}

}  // namespace
}  // namespace nilvo::agent
