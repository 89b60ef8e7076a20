// A peer that cheats never gets a link: a SAS commitment that does not match the key it later
// reveals aborts the connect, and a certificate other than the fingerprint it announced is
// refused by the pinned handshake; a transport phase it announces that this build does not know
// is refused, the refusal keeping its own class. The cheating sender is hand-made on a real hub.

#include "agent/base/deadline.hpp"
#include "agent/session/connect.hpp"
#include "core/crypto.hpp"
#include "nat/connect.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"
#include "signal/send.hpp"
#include "transport/cert.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/sasdh.hpp"

#include <gtest/gtest.h>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
namespace quic = transport::quic;
using namespace std::chrono_literals;
using signal_server::testing::ScopedEnv;
using signal_server::testing::TestHub;

class PeerChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = transport::self_signed_cert();
    auto b = transport::self_signed_cert();
    auto c = transport::self_signed_cert();
    ASSERT_TRUE(a && b && c);
    receiver_cert_ = std::move(*a);
    announced_cert_ = std::move(*b);
    other_cert_ = std::move(*c);
    timings_.quic.accept_limit = 2s;
    timings_.quic.handshake_limit = 2s;
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(hub_.port()) + "/ws"; }

  // The honest receiver on the QUIC-over-relay route; its error text, or "linked".
  runtime::Task<std::string> receiver(std::string code) {
    ConnConfig c;
    c.transport = TransportKind::Quic;
    c.relay = true;
    c.peer_wait = 10s;
    return rt_.spawn([](ConnConfig c, std::string url, std::string code, const LinkCert& cert,
                        LadderTimings t) -> asio::awaitable<std::string> {
      auto r = co_await connect_session(c, url, code, cert, std::nullopt, 1, t);
      co_return r ? std::string("linked") : r.error().text;
    }(c, url(), std::move(code), receiver_cert_, timings_));
  }

  TestHub hub_;
  runtime::Runtime rt_{runtime::Runtime::Options{4}};
  transport::LocalCert receiver_cert_;
  transport::LocalCert announced_cert_;
  transport::LocalCert other_cert_;
  LadderTimings timings_;
  ScopedEnv env_{{"NILVO_STUN_URL", "stun:127.0.0.1:9"}};
};

TEST_F(PeerChecksTest, ACommitmentThatDoesNotMatchTheRevealedKeyAborts) {
  const std::string code = "CHEATCOMMIT1";
  auto honest = receiver(code);
  auto cheat = rt_.block_on([](std::string url, std::string code,
                               std::string fp) -> asio::awaitable<std::string> {
    ConnConfig c;
    c.peer_wait = 10s;
    auto joined = co_await join_room(url, code, c, 0);
    if (!joined) co_return joined.error();
    auto committed = transport::sas_x25519_keygen();
    auto revealed = transport::sas_x25519_keygen();
    if (!committed || !revealed) co_return "keygen";
    auto sender = joined->client.make_sender();
    (void)signal::encode_sas_commit(sender, transport::sas_commitment(fp, committed->public_key));
    signal::Offer offer;
    offer.fingerprint = fp;
    offer.epk = core::base64_encode(core::ByteView(revealed->public_key));
    (void)signal::offer_envelope(sender, offer);
    // Stay in the room while the receiver checks.
    co_await sleep_for(3s);
    co_return "sent";
  }(url(), code, announced_cert_.fingerprint));
  EXPECT_EQ(cheat, "sent");
  auto result = rt_.block_on(honest.join());
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("SAS commitment mismatch"), std::string::npos) << *result;
}

TEST_F(PeerChecksTest, ACertificateOtherThanTheAnnouncedFingerprintIsRefused) {
  const std::string code = "CHEATCERT1";
  auto honest = receiver(code);
  // An honest handshake announcing one certificate, then a QUIC dial presenting another.
  auto cheat = rt_.block_on([](std::string url, std::string code, std::string announced,
                               const LinkCert& presented) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    ConnConfig c;
    c.peer_wait = 10s;
    auto joined = co_await join_room(url, code, c, 0);
    if (!joined) co_return joined.error();
    nat::ConnectParams params{.signal = std::move(joined->client),
                              .ice_timeout = std::chrono::milliseconds(20000),
                              .fingerprint = announced,
                              .stun_url = "stun:127.0.0.1:9",
                              .turn_servers = {},
                              .sas_context = {},
                              .mc_udp_port = 0,
                              .mc_paths = 0,
                              .role = signal::Role::Sender,
                              .relay_only = true,
                              .relay_fallback = true,
                              .force_turn = false,
                              .require_verify = false,
                              .mobile = false,
                              .ice_local_addresses = {}};
    auto connecting = nat::connect(std::move(params));
    auto outcome = co_await std::move(connecting);
    if (!outcome) co_return "connect: " + outcome.error();
    auto socket = nat::make_packet_socket(ex, outcome->path);
    auto endpoint = quic::Endpoint::create(socket);
    auto config = quic::quic_client_config(presented, outcome->peer_fingerprint);
    if (!config) co_return "config";
    const auto peer = nat::packet_socket_peer_addr();
    auto dialing = endpoint.connect(peer, *config);
    auto dialed = co_await within(std::move(dialing), 6s);
    co_return dialed && *dialed ? std::string("connected") : std::string("refused");
  }(url(), code, announced_cert_.fingerprint, other_cert_));
  EXPECT_EQ(cheat, "refused");
  auto result = rt_.block_on(honest.join());
  ASSERT_TRUE(result);
  EXPECT_NE(*result, "linked");
  // The refused handshake itself ends the receiver's wait, not its time-out.
  EXPECT_TRUE(result->starts_with("quic accept: ")) << *result;
}

// The phase a sender announces is its own word, quoted in this side's refusal of it: the
// refusal keeps its class (no retry mends it), whatever the word says.
TEST_F(PeerChecksTest, APhaseTheReceiverDoesNotKnowIsRefusedWhateverItsWordSays) {
  const std::string code = "ODDPHASE1";
  ConnConfig c;
  c.force_turn = true;  // one rung: three announcements are awaited
  c.peer_wait = 10s;
  LadderTimings t = timings_;
  t.announce_wait = 2s;
  auto honest = rt_.spawn([](ConnConfig c, std::string url, std::string code, const LinkCert& cert,
                             LadderTimings t) -> asio::awaitable<LinkResult> {
    co_return co_await connect_session(c, url, code, cert, std::nullopt, 1, t);
  }(c, url(), code, receiver_cert_, t));
  // Announces the same odd phase to every join of the receiver, until it stops coming.
  auto odd = rt_.block_on([](std::string url, std::string code) -> asio::awaitable<int> {
    ConnConfig c;
    c.peer_wait = 10s;
    auto joined = co_await join_room(url, code, c, 0);
    if (!joined) co_return -1;
    auto sender = joined->client.make_sender();
    const std::array<std::uint8_t, 32> commit{};
    const auto announce = [&] {
      (void)signal::encode_sas_commit(sender, commit, std::pair<std::string, std::uint32_t>{"unauthorized", 1});
    };
    announce();
    int announced = 1;
    for (;;) {
      auto next = joined->client.recv();
      auto got = co_await within(std::move(next), 4s);
      if (!got || !*got) co_return announced;
      if (std::holds_alternative<signal::event::PeerJoined>(**got)) {
        announce();
        ++announced;
      }
    }
  }(url(), code));
  EXPECT_GE(odd, 1);
  auto result = rt_.block_on(honest.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  const core::Failure& failed = result->error();
  EXPECT_EQ(failed.text, "auto: the peer is attempting a transport phase this build does not know (unauthorized)");
  EXPECT_EQ(failed.cls, core::FailureClass::Unknown);
  EXPECT_EQ(core::classify_failure(failed.text), core::FailureClass::AuthRequired) << "its words alone would class it";
}

}  // namespace
}  // namespace nilvo::agent
