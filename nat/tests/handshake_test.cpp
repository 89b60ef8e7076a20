// The rendezvous handshake against a scripted peer on a fake signalling connection.

#include "core/crypto.hpp"
#include "nat/handshake.hpp"
#include "nat/tests/support/nat_fixture.hpp"
#include "signal/message.hpp"

namespace nilvo::nat::testing {
namespace {

namespace ev = signal::event;

struct Peer {
  transport::SasKeyPair keys;
  std::string fingerprint = fingerprint_of('b');
  Peer() { keys = std::move(*transport::sas_x25519_keygen()); }
  transport::SasKey commitment(std::string_view fp) const { return transport::sas_commitment(fp, keys.public_key); }
  signal::Offer offer() const {
    signal::Offer o;
    o.ufrag = "pu";
    o.pwd = "pp";
    o.fingerprint = fingerprint;
    set_offer_epk(o, keys.public_key);
    o.wire_rev = 1;
    o.wire_min = 1;
    o.mc_udp_port = 4242;
    o.mc_paths = 3;
    o.mobile = true;
    return o;
  }
};

class HandshakeTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{2}};
  const std::string own_fp_ = fingerprint_of('a');

  struct Run {
    std::expected<HandshakeResult, std::string> result;
    std::vector<signal::Envelope> sent;
  };

  // Runs one handshake; `script` feeds the fake connection before it starts.
  Run handshake(HandshakeFlavour flavour, const std::function<void(FakeSignal&)>& script,
                SasContext ctx = {}, HandshakeTiming timing = {}) {
    auto f = make_fake_signal("ROOM", signal::Role::Sender);
    script(f);
    auto h = start_signal_pump(rt_.executor(), std::move(*f.client), flavour == HandshakeFlavour::Ice);
    OwnOfferFields own;
    own.ufrag = "ou";
    own.pwd = "op";
    own.mc_udp_port = 99;
    own.require_verify = true;
    auto result = rt_.block_on(offer_handshake(flavour, h.sender, signal::Role::Sender, own_fp_, ctx, own,
                                               h.commit, h.offer, h.peer_joined.get(), timing));
    Run out{std::move(result), {}};
    while (auto m = f.sent.try_recv()) {
      auto env = signal::decode_envelope(m->data);
      if (env) out.sent.push_back(*env);
    }
    return out;
  }

  static std::size_t count(const Run& r, signal::MsgType t) {
    return std::count_if(r.sent.begin(), r.sent.end(), [t](const auto& e) { return e.type == t; });
  }
};

TEST_F(HandshakeTest, BothSidesDeriveTheSameSasAndOwnOfferCarriesTheFields) {
  Peer peer;
  auto r = handshake(HandshakeFlavour::Ice, [&](FakeSignal& f) {
    ev::SasCommit c;
    c.commit = peer.commitment(peer.fingerprint);
    ASSERT_TRUE(f.events.try_send(c));
    ASSERT_TRUE(f.events.try_send(ev::Offer{peer.offer()}));
  });
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->peer_fingerprint, peer.fingerprint);
  EXPECT_EQ(r.result->peer_offer.mc_udp_port, 4242);
  EXPECT_FALSE(r.result->peer_identity);
  ASSERT_EQ(r.result->sas.size(), 8u);

  // Our own messages: one sasCommit, then one offer (we are the sender).
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[0].type, signal::MsgType::SasCommit);
  EXPECT_EQ(r.sent[1].type, signal::MsgType::Offer);
  auto own = signal::decode_offer(r.sent[1]);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->ufrag, "ou");
  EXPECT_EQ(own->mc_udp_port, 99);
  EXPECT_TRUE(own->require_verify);
  EXPECT_EQ(own->wire_rev, 1u);
  auto own_key = decode_b64_32(own->epk);
  ASSERT_TRUE(own_key);
  auto commit = signal::decode_sas_commit(*r.sent[0].payload);
  ASSERT_TRUE(commit);
  EXPECT_EQ(decode_b64_32(commit->commit), transport::sas_commitment(own_fp_, *own_key));

  // The peer's view gives the same code.
  auto shared = transport::sas_x25519_agree(std::move(peer.keys.private_key), *own_key);
  ASSERT_TRUE(shared);
  EXPECT_EQ(transport::sas_code("ROOM", peer.fingerprint, own_fp_, peer.keys.public_key, *own_key, *shared),
            r.result->sas);
}

// The own route offer goes out beside the commitment; the judge sees each commitment of the
// peer before the offer goes out: one to wait past is passed over for the next, a refusal ends
// the handshake with its text and no offer sent.
TEST_F(HandshakeTest, TheJudgePassesOverOrRefusesBeforeTheOfferGoesOut) {
  Peer peer;
  const signal::RouteOffer own_routes{{"relay"}, ""};
  std::vector<std::string> judged;
  SasContext ctx;
  ctx.offer = own_routes;
  ctx.judge = [&judged](const ev::SasCommit& c) {
    signal::CommitVerdict v;
    judged.push_back(c.phase ? c.phase->phase : "");
    if (c.phase && c.phase->phase == "ice") v.kind = signal::CommitVerdict::Kind::Wait;
    if (c.phase && c.phase->phase == "no") {
      v.kind = signal::CommitVerdict::Kind::Refuse;
      v.text = "no route is open to both";
    }
    return v;
  };
  const auto commit = [&](std::string phase, char first) {
    ev::SasCommit c;
    c.commit = peer.commitment(peer.fingerprint);
    c.commit[0] = static_cast<std::uint8_t>(c.commit[0] ^ first);
    c.phase = ev::Phase{std::move(phase), 1};
    return c;
  };
  for (auto flavour : {HandshakeFlavour::Ice, HandshakeFlavour::Relay}) {
    judged.clear();
    auto r = handshake(flavour, [&](FakeSignal& f) {
      ASSERT_TRUE(f.events.try_send(commit("ice", 1)));  // passed over: it does not open
      ASSERT_TRUE(f.events.try_send(commit("relay", 0)));
      ASSERT_TRUE(f.events.try_send(ev::Offer{peer.offer()}));
    }, ctx);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(judged, (std::vector<std::string>{"ice", "relay"}));
    auto sent = signal::decode_sas_commit(*r.sent[0].payload);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->offer, std::optional(own_routes));

    auto refused = handshake(flavour, [&](FakeSignal& f) {
      ASSERT_TRUE(f.events.try_send(commit("no", 0)));
      ASSERT_TRUE(f.events.try_send(ev::Offer{peer.offer()}));
    }, ctx);
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error(), "no route is open to both");
    EXPECT_EQ(count(refused, signal::MsgType::Offer) + count(refused, signal::MsgType::Answer), 0u);
  }
}

TEST_F(HandshakeTest, RelayFlavourLeavesIceFieldsOutAndAcceptsUpperCaseFingerprint) {
  Peer peer;
  std::string upper;
  for (std::size_t i = 0; i < 64; i += 2) upper += std::string(i ? ":" : "") + "BB";
  auto r = handshake(HandshakeFlavour::Relay, [&](FakeSignal& f) {
    ev::SasCommit c;
    c.commit = peer.commitment(peer.fingerprint);  // over the normalised text
    ASSERT_TRUE(f.events.try_send(c));
    auto o = peer.offer();
    o.fingerprint = upper;
    ASSERT_TRUE(f.events.try_send(ev::Offer{o}));
  });
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->peer_fingerprint, peer.fingerprint);
  auto own = signal::decode_offer(r.sent.back());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->ufrag, "");
  EXPECT_EQ(own->mc_udp_port, 0);
}

TEST_F(HandshakeTest, PeerChecksFailWithTheirTexts) {
  struct Case {
    const char* name;
    HandshakeFlavour flavour;
    std::function<void(signal::Offer&, transport::SasKey&)> tamper;  // offer and committed key
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad fingerprint", HandshakeFlavour::Ice, [](auto& o, auto&) { o.fingerprint = "xyz"; },
       "connect: peer offer/answer has an invalid fingerprint"},
      {"missing epk", HandshakeFlavour::Relay, [](auto& o, auto&) { o.epk.clear(); },
       "relay: peer offer/answer missing/invalid SAS ephemeral key"},
      {"31-byte epk", HandshakeFlavour::Ice,
       [](auto& o, auto&) { o.epk = core::base64_encode(std::vector<std::uint8_t>(31, 1)); },
       "connect: peer offer/answer missing/invalid SAS ephemeral key"},
      {"other key committed", HandshakeFlavour::Ice, [](auto&, auto& k) { k[0] ^= 1; },
       "connect: SAS commitment mismatch \xE2\x80\x94 possible man-in-the-middle; aborting"},
      {"wire rev", HandshakeFlavour::Relay, [](auto& o, auto&) { o.wire_min = 2; o.wire_rev = 0; },
       *check_wire_rev(0, 2)},
  };
  for (const auto& c : cases) {
    Peer peer;
    auto r = handshake(c.flavour, [&](FakeSignal& f) {
      auto o = peer.offer();
      auto key = peer.keys.public_key;
      c.tamper(o, key);
      ev::SasCommit commit;
      commit.commit = transport::sas_commitment(peer.fingerprint, key);
      ASSERT_TRUE(f.events.try_send(commit));
      ASSERT_TRUE(f.events.try_send(ev::Offer{o}));
    });
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.result.error(), c.want) << c.name;
  }
}

TEST_F(HandshakeTest, WaitsResendAndTimeOut) {
  HandshakeTiming fast{std::chrono::milliseconds(5), std::chrono::milliseconds(40), 15};
  // Relay flavour: the commitment goes out 15 times in all, then the time-out.
  auto relay = handshake(HandshakeFlavour::Relay, [](FakeSignal&) {}, {}, fast);
  ASSERT_FALSE(relay.result);
  EXPECT_EQ(relay.result.error(), "relay: timed out waiting for the peer's SAS commit");
  EXPECT_EQ(count(relay, signal::MsgType::SasCommit), 15u);

  // ICE flavour with the commitment known beforehand: no wait for it; the offer goes out once.
  Peer peer;
  SasContext ctx;
  ctx.peer_commit = peer.commitment(peer.fingerprint);
  ctx.phase = "p1";
  ctx.epoch = 3;
  auto ice = handshake(HandshakeFlavour::Ice, [](FakeSignal&) {}, ctx, fast);
  ASSERT_FALSE(ice.result);
  EXPECT_EQ(ice.result.error(), "connect: timed out waiting for the peer's offer/answer");
  EXPECT_EQ(count(ice, signal::MsgType::Offer), 1u);
  ASSERT_EQ(count(ice, signal::MsgType::SasCommit), 1u);
  auto commit = signal::decode_sas_commit(*ice.sent[0].payload);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->phase, "p1");
  EXPECT_EQ(commit->epoch, 3u);

  // Relay flavour: the offer is re-sent on ticks 1 to 14.
  auto relay_offer = handshake(HandshakeFlavour::Relay, [](FakeSignal&) {}, ctx, fast);
  EXPECT_EQ(relay_offer.result.error(), "relay: timed out waiting for the peer's offer/answer");
  EXPECT_EQ(count(relay_offer, signal::MsgType::Offer), 15u);
}

// The hub paired us with a receiver that was just leaving (its bye follows), then with the one
// that replaces it: that one waits for our commitment, which went to the first. It goes out
// again when the hub says a peer joined, not at the next tick (a second later by default), also
// when the new peer's own commitment comes with the join (the wait for it then ends at once).
TEST_F(HandshakeTest, APeerThatJoinsLateHearsTheCommitmentAtOnce) {
  for (auto flavour : {HandshakeFlavour::Ice, HandshakeFlavour::Relay}) {
    for (bool commits_first : {false, true}) {
      SCOPED_TRACE(std::string(flavour == HandshakeFlavour::Ice ? "ice" : "relay") + (commits_first ? ", commits first" : ""));
      const HandshakeTiming slow{std::chrono::seconds(20), std::chrono::seconds(40), 15};
      Peer peer;
      auto f = make_fake_signal("ROOM", signal::Role::Sender);
      auto h = start_signal_pump(rt_.executor(), std::move(*f.client), flavour == HandshakeFlavour::Ice);
      // The peer that came: it answers the first message it hears after it joined.
      std::vector<signal::MsgType> seen;
      // (The arguments, not a capture: the lambda is gone before its coroutine ends.)
      rt_.spawn_detached([](FakeSignal& f, const Peer& peer, bool commits_first,
                            std::vector<signal::MsgType>& seen) -> asio::awaitable<void> {
        ev::SasCommit c;
        c.commit = peer.commitment(peer.fingerprint);
        auto first = co_await f.sent.recv();  // the commitment for the peer that left
        if (first) seen.push_back(signal::decode_envelope(first->data)->type);
        (void)f.events.try_send(ev::Bye{});
        (void)f.events.try_send(ev::PeerJoined{});
        if (commits_first) (void)f.events.try_send(c);
        auto again = co_await f.sent.recv();
        if (!again) co_return;
        seen.push_back(signal::decode_envelope(again->data)->type);
        if (!commits_first) (void)f.events.try_send(c);
        (void)f.events.try_send(ev::Offer{peer.offer()});
      }(f, peer, commits_first, seen));
      const auto started = std::chrono::steady_clock::now();
      auto result = rt_.block_on(offer_handshake(flavour, h.sender, signal::Role::Sender, own_fp_, {}, OwnOfferFields{},
                                                 h.commit, h.offer, h.peer_joined.get(), slow));
      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->peer_fingerprint, peer.fingerprint);
      EXPECT_EQ(seen, (std::vector{signal::MsgType::SasCommit, signal::MsgType::SasCommit}));
      EXPECT_LT(took, std::chrono::seconds(10)) << "the commitment waited for the tick";
    }
  }
}

TEST_F(HandshakeTest, PumpEndingClosesTheWait) {
  auto r = handshake(HandshakeFlavour::Ice, [](FakeSignal& f) {
    ASSERT_TRUE(f.events.try_send(ev::Error{"room closed"}));
  });
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "connect: signaling closed before SAS commit");
  Peer peer;
  auto r2 = handshake(HandshakeFlavour::Relay, [&](FakeSignal& f) {
    ev::SasCommit c;
    c.commit = peer.commitment(peer.fingerprint);
    ASSERT_TRUE(f.events.try_send(c));
    f.events.reset();  // the connection ends
  });
  ASSERT_FALSE(r2.result);
  EXPECT_EQ(r2.result.error(), "relay: signaling closed before offer/answer");
}

}  // namespace
}  // namespace nilvo::nat::testing
