// The tag client against a real hub (PostgreSQL test cluster, tokens from a local issuer): every
// operation of the directory, contacts, offers and messages, the error kinds, and the strict
// reading of replies.
#include "tag/client.hpp"

#include "core/crypto.hpp"
#include "core/identity.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/tags/tests/support/tag_hub.hpp"
#include "tag/identity_seed.hpp"
#include "tag/records.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace nilvo::tag {
namespace {

using Kind = TagError::Kind;

// Gives each test a hub it can start, clients signed in as chosen users, and one runtime on which
// their coroutines are driven to completion.
class ClientTest : public signal_server::testing::TagHubTest {
 protected:
  // The token source captures `sub` by value because the client asks for tokens long after this
  // call has returned. The hub's address, in contrast, is taken once, when the client is built, so
  // the hub is started first.
  TagClient client_for(const std::string& sub) {
    return tag_client(signal_url(), [sub]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      co_return token(sub);
    });
  }
  // Blocks the test thread until the operation has finished, so the steps of a test run strictly
  // one after another.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return rt_.block_on(std::move(work));
  }
  // The same fill byte gives the same seed and so the same public key. Tests can therefore
  // recompute key_of(1) to compare it with what the hub returned, and use other numbers for other
  // identities.
  static std::string key_of(std::uint8_t fill) {
    core::IdentitySeed seed{};
    seed.fill(fill);
    return identity_public_key(seed).value();
  }
  runtime::Runtime rt_{runtime::Runtime::Options{.worker_threads = 1}};
};

// One long story on one hub: each part relies on the tags, contacts and messages left by the parts
// before it, so steps cannot be reordered freely. Steps that later ones depend on use ASSERT.
TEST_F(ClientTest, DirectoryContactsOffersAndMessagesEndToEnd) {
  start_hub();
  const auto ann = client_for("user-ann");
  const auto bob = client_for("user-bob");

  auto me = run(tag_me(ann));
  ASSERT_TRUE(me) << me.error().text();
  // An account without a tag gets a successful reply saying so, not an error.
  EXPECT_FALSE(me->claimed);

  auto claimed = run(tag_claim(ann, "ann_q", key_of(1)));
  ASSERT_TRUE(claimed) << claimed.error().text();
  EXPECT_EQ(claimed->tag, "ann_q");
  // The key travelled with the claim, so no separate tag_set_key was needed.
  EXPECT_TRUE(claimed->has_key);
  // Another account's tag: Taken, with free suggestions.
  auto taken = run(tag_claim(bob, "ann_q", key_of(2)));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, Kind::Taken);
  EXPECT_FALSE(taken.error().suggestions.empty());
  EXPECT_TRUE(taken.error().text().starts_with("that tag is taken (try: ")) << taken.error().text();
  // The refused claim left bob without a tag. He needs one here, with key_of(2), for the contact
  // and message steps below.
  ASSERT_TRUE(run(tag_claim(bob, "bob_q", key_of(2))));

  // Asking about a taken tag succeeds with `available` false; only claiming it is an error.
  auto check = run(tag_check(bob, "ann_q"));
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->available);
  EXPECT_TRUE(run(tag_check(bob, "zed_free"))->available);
  EXPECT_TRUE(run(tag_suggest(bob, std::string("Ann Lee"))));

  auto resolved = run(tag_resolve(bob, "ann_q"));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->pubkey, key_of(1));
  EXPECT_EQ(run(tag_resolve(bob, "no/such")).error().kind, Kind::NotFound) << "a '/' stays inside one segment";

  // Contacts: a request accepted from the other side.
  ASSERT_TRUE(run(tag_request_contact(ann, "bob_q")));
  auto pending = run(tag_list_contacts(bob));
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  // The request was ann's, so bob sees it as incoming.
  EXPECT_EQ((*pending)[0].state, "pendingIn");
  ASSERT_TRUE(run(tag_accept_contact(bob, "ann_q")));
  auto trusted = run(tag_list_contacts(ann));
  ASSERT_TRUE(trusted);
  ASSERT_EQ(trusted->size(), 1u);
  EXPECT_EQ((*trusted)[0].state, "trusted");
  // Accepting made the relation trusted on ann's side too, and her entry shows the key bob gave
  // with his claim.
  EXPECT_EQ((*trusted)[0].pubkey, key_of(2));

  // Messages both ways, paging, delete.
  auto sent = run(tag_send_message(ann, "bob_q", "hello & more"));
  // The `&` checks that the text arrives unchanged; the listing below compares it in full.
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(run(tag_send_message(bob, "ann_q", "hi")));
  auto log = run(tag_list_messages(bob, "ann_q", std::nullopt, 10));
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 2u);
  EXPECT_TRUE((*log)[0].outgoing) << "newest first: bob's own reply";
  EXPECT_EQ((*log)[1].body, "hello & more");
  // Two messages are stored, so a single result shows that the limit is applied.
  EXPECT_EQ(run(tag_list_messages(bob, "ann_q", std::nullopt, 1))->size(), 1u);
  // Bob deletes a message that ann sent, using the id her send returned; his listing goes from two
  // to one.
  ASSERT_TRUE(run(tag_delete_message(bob, sent->id)));
  EXPECT_EQ(run(tag_list_messages(bob, "ann_q", std::nullopt, 10))->size(), 1u);

  // Offers: created, listed both ways, accepted with a room, completed; another declined; one
  // canceled by its sender; someone else's id refused.
  auto offer = run(tag_create_offer(ann, "bob_q", {{"a.txt", 5}, {"b/c.bin", 7}}, 12));
  ASSERT_TRUE(offer) << offer.error().text();
  auto listed = run(tag_list_offers(bob));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->incoming.size(), 1u);
  EXPECT_EQ(listed->incoming[0].from, "ann_q");
  EXPECT_EQ(listed->incoming[0].from_key, key_of(1));
  EXPECT_EQ(listed->incoming[0].total_bytes, 12u);
  ASSERT_EQ(listed->incoming[0].files.size(), 2u);
  EXPECT_EQ(listed->incoming[0].files[1].n, "b/c.bin");
  EXPECT_EQ(run(tag_list_offers(ann))->outgoing.at(0).id, offer->offer_id);
  // Bob is the recipient. The refused cancel must also leave the offer standing, because he
  // accepts it next.
  EXPECT_FALSE(run(tag_cancel_offer(bob, offer->offer_id))) << "only the sender cancels";
  auto accepted = run(tag_accept_offer(bob, offer->offer_id, false));
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_TRUE(accepted->room.starts_with("t#"));
  EXPECT_TRUE(run(tag_complete_offer(ann, offer->offer_id)));

  auto second = run(tag_create_offer(ann, "bob_q", {{"x", 1}}, 1));
  ASSERT_TRUE(second);
  EXPECT_TRUE(run(tag_decline_offer(bob, second->offer_id)));
  auto third = run(tag_create_offer(ann, "bob_q", {{"y", 1}}, 1));
  ASSERT_TRUE(third);
  EXPECT_TRUE(run(tag_cancel_offer(ann, third->offer_id)));
  // By now one offer is completed, one declined and one canceled, and none of them may remain in
  // bob's listing.
  EXPECT_TRUE(run(tag_list_offers(bob))->incoming.empty());

  // Hidden tag, key change, removal.
  EXPECT_EQ(run(tag_set_enabled(ann, false)), false);
  EXPECT_EQ(run(tag_resolve(bob, "ann_q")).error().kind, Kind::NotFound);
  EXPECT_EQ(run(tag_set_enabled(ann, true)), true);
  ASSERT_TRUE(run(tag_set_key(ann, key_of(3))));
  EXPECT_EQ(run(tag_resolve(bob, "ann_q"))->pubkey, key_of(3));
  ASSERT_TRUE(run(tag_remove_contact(ann, "bob_q")));
  // Ann's removal ends the relation for both sides: bob's list is empty without any action of his.
  EXPECT_TRUE(run(tag_list_contacts(bob))->empty());
  EXPECT_TRUE(run(tag_remove_contact(ann, "bob_q"))) << "nothing left to remove: no relation either way";
}

TEST_F(ClientTest, ErrorsByKind) {
  start_hub();
  // Here the token source itself fails. An arbitrary reason such as `no` is reported as
  // NotSignedIn and its text is not kept.
  const auto signed_out = tag_client(signal_url(), []() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::unexpected(std::string("no"));
  });
  EXPECT_EQ(run(tag_me(signed_out)).error(), TagError::of(Kind::NotSignedIn));
  // A sign-in whose identity provider cannot be reached is not a sign-out, and says why.
  const std::string why = std::string(core::kSignInUnreachableText) + ": OIDC discovery (x): refused";
  const auto idp_down = tag_client(signal_url(), [why]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::unexpected(why);
  });
  EXPECT_EQ(run(tag_me(idp_down)).error(), TagError::of(Kind::Other, why));
  const auto ann = client_for("user-ann");
  // Ann is signed in but has claimed nothing on this hub, so the operation is refused with advice
  // instead of a sign-in error.
  auto no_tag = run(tag_set_enabled(ann, true));
  ASSERT_FALSE(no_tag);
  EXPECT_EQ(no_tag.error().text(), "claim a tag first");
  // Nothing is expected to listen on this loopback port. The token source succeeds, so the failure
  // must come from the connection, and only the `network: ` prefix is compared because the rest
  // depends on the system.
  const auto unreachable =
      tag_client("ws://127.0.0.1:9/ws", []() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
        co_return std::string("t");
      });
  auto failed = run(tag_me(unreachable));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("network: ")) << failed.error().text();

  // Starts the hub again without its database. The client is built afresh on the next line, so it
  // takes the address of this hub, which has no tag service to offer.
  start_hub({.database = false});
  EXPECT_EQ(run(tag_me(client_for("user-ann"))).error().kind, Kind::Unsupported);
}

// A server that answers every request with `status` and a body that ends early: the header
// block promises 100 bytes, a few come, and the connection closes.
class CutReplyServer {
 public:
  // Listens on a loopback port and leaves the reply to a thread. That thread serves a single
  // connection and ends, so each request under test needs a server of its own. If binding or
  // listening fails, no thread is started and the port stays 0.
  explicit CutReplyServer(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Set before the thread starts and before the constructor returns, so signal_url() is usable
    // at once.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // The request head may arrive in pieces, so it is collected until the blank line that ends
      // it. A closed connection or an error ends the wait as well.
      while (in.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // The body sent is 13 bytes of the 100 announced and stops inside a JSON string, so it is
      // neither complete nor parseable. MSG_NOSIGNAL keeps a client that has already gone from
      // ending the test process with SIGPIPE.
      const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                                " X\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"error\":\"cut";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The order matters: the shutdown wakes a thread still waiting in accept, which the join would
  // otherwise wait for without end, and the descriptor is closed only once the thread can no
  // longer use it.
  ~CutReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string signal_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  int status_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// An error reply whose body cannot be read is judged by its status, with "request failed" for
// the text its body would have given; a success whose body cannot be read is a bad response.
TEST(TagErrors, AnErrorReplyCutShortGivesTheKindOfItsStatus) {
  // Each status is paired with the whole expected error, text included. 500 and 403 share
  // Kind::Other and so keep their number in the text, as in `500: request failed`; 404 and 429
  // need no text because their kind says it all.
  struct Case {
    int status;
    TagError error;
  } cases[] = {
      {500, TagError::of(Kind::Other, "500: request failed")},
      {403, TagError::of(Kind::Other, "403: request failed")},
      {400, TagError::of(Kind::BadRequest, "request failed")},
      {409, TagError::of(Kind::Conflict, "request failed")},
      {404, TagError::of(Kind::NotFound)},
      {429, TagError::of(Kind::RateLimited)},
  };
  runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 1}};
  // Any token will do, since the server sends its reply without looking at the request.
  const auto signed_in = []() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::string("t");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Lives for one round only, so its thread is joined before the next status is tried.
    CutReplyServer server(c.status);
    auto got = rt.block_on(tag_me(tag_client(server.signal_url(), signed_in)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error) << got.error().text();
  }
  // With a success status there is no error kind to fall back on, so the unreadable body itself
  // becomes the error.
  CutReplyServer ok(200);
  auto got = rt.block_on(tag_me(tag_client(ok.signal_url(), signed_in)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Other);
  EXPECT_TRUE(got.error().text().starts_with("bad response: ")) << got.error().text();
}

TEST(TagRecords, ReadStrictlyWithTheirDefaults) {
  auto profile = read_tag_profile(R"({"claimed": false})");
  ASSERT_TRUE(profile);
  EXPECT_FALSE(profile->tag);
  EXPECT_FALSE(read_tag_profile(R"({"tag": "a"})")) << "claimed is required";
  // Null counts as absent for an optional text; the same null in a required or defaulted member is
  // refused.
  EXPECT_FALSE(read_tag_profile(R"({"claimed": true, "tag": null})")->tag);
  EXPECT_FALSE(read_tag_profile(R"({"claimed": true, "claimed": true})")) << "a member given twice";

  // The unknown `extra` is ignored, and the members left out take their defaults, checked below.
  auto offers = read_offer_list(R"({"outgoing": [{"id": "o", "to": "t", "extra": 1}]})");
  ASSERT_TRUE(offers);
  EXPECT_EQ(offers->outgoing[0].expires_at, 0);
  EXPECT_FALSE(offers->outgoing[0].room);
  EXPECT_EQ(offers->outgoing[0].state, "");
  EXPECT_TRUE(read_offer_list("{}")->incoming.empty());
  EXPECT_FALSE(read_offer_list(R"({"incoming": [{"id": "i", "from": "f", "files": [{"n": "a"}]}]})"))
      << "a file without its size";
  // The total is unsigned, so -1 is a fault, while the signed `createdAt` on the next line takes
  // -5 as given.
  EXPECT_FALSE(read_offer_list(R"({"incoming": [{"id": "i", "from": "f", "totalBytes": -1}]})"));
  EXPECT_EQ(read_offer_list(R"({"incoming": [{"id": "i", "from": "f", "createdAt": -5}]})")->incoming[0].created_at, -5);
  // Offers whose names break the rules never reach the listing, whatever the hub let by.
  for (const char* files : {R"([{"n": "../evil", "s": 1}])", R"([{"n": "a\u0007b", "s": 1}])",
                            R"([{"n": "a", "s": 1}, {"n": "a", "s": 2}])", R"([{"n": "d", "s": 1}, {"n": "d/x", "s": 2}])",
                            R"([{"n": "/abs", "s": 1}])"}) {
    // Each bad list is paired with a good offer to show that only the bad one is held back. The
    // lists hold a path climbing out of its folder, a control character, the same name twice, a
    // name used as both file and folder, and an absolute path.
    auto listed = read_offer_list(std::string(R"({"incoming": [{"id": "bad", "from": "f", "files": )") + files + "}, " +
                                  R"({"id": "ok", "from": "f", "files": [{"n": "a/b.txt", "s": 3}], "totalBytes": 3}]})");
    ASSERT_TRUE(listed) << files;
    ASSERT_EQ(listed->incoming.size(), 1u) << files;
    EXPECT_EQ(listed->incoming[0].id, "ok");
    EXPECT_EQ(listed->refused, std::vector<std::string>{"bad"}) << files;
  }
  // The hub stores a declared total above the sizes' sum as it was declared.
  auto larger = read_offer_list(R"({"incoming": [{"id": "t", "from": "f", "files": [{"n": "a", "s": 3}], "totalBytes": 9}]})");
  ASSERT_EQ(larger->incoming.size(), 1u);
  EXPECT_EQ(larger->incoming[0].total_bytes, 9u);

  auto messages = read_chat_messages(
      R"({"messages": [{"id": "1", "body": "a", "dir": "out"}, {"id": "2", "body": "b", "dir": "OUT"}, {"id": "3", "body": "c"}]})");
  ASSERT_TRUE(messages);
  // Only the exact lower-case `out` counts: `OUT` and a missing `dir` both read as incoming,
  // without an error.
  EXPECT_TRUE((*messages)[0].outgoing);
  EXPECT_FALSE((*messages)[1].outgoing);
  EXPECT_FALSE((*messages)[2].outgoing);
  // One message alone, as a live event's front end reads it: defaults, required members, types.
  auto one = [](std::string_view text) { return chat_message_json(core::parse_json_strict(text).value()); };
  auto full = one(R"({"id": "m", "body": "hi", "seq": 7, "ts": 17, "dir": "out", "extra": 1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id, "m");
  EXPECT_EQ(full->body, "hi");
  EXPECT_EQ(full->seq, 7);
  EXPECT_EQ(full->ts, 17);
  EXPECT_TRUE(full->outgoing);
  // An empty body is still a body: required means present, not filled.
  auto bare = one(R"({"id": "m", "body": ""})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->seq, 0);
  EXPECT_EQ(bare->ts, 0);
  EXPECT_FALSE(bare->outgoing);
  // In turn: no id, no body, a null body, a fraction for a whole number, a number for a text, and
  // an array instead of an object.
  for (const char* bad : {R"({"body": "x"})", R"({"id": "m"})", R"({"id": "m", "body": null})",
                          R"({"id": "m", "body": "x", "seq": 1.5})", R"({"id": "m", "body": "x", "dir": 1})", "[]"}) {
    EXPECT_FALSE(one(bad)) << bad;
  }

  auto contacts = read_contacts(R"([{"tag": "a", "state": "pending_out"}, {"tag": "b", "state": "odd"}])");
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 1u) << "unknown states are dropped";
  // The snake-case state was rewritten before the filter ran, which is why this entry survived.
  EXPECT_EQ((*contacts)[0].state, "pendingOut");
  EXPECT_TRUE(read_contacts("[]")->empty());
  // A known state does not make up for the missing tag: the whole list fails.
  EXPECT_FALSE(read_contacts(R"([{"state": "trusted"}])"));
  EXPECT_FALSE(read_contacts("[] x"));
}

TEST(TagUrls, EscapingKeepsAValueInOnePiece) {
  // `&`, `@` and `/` would otherwise end or split the piece; `~` is left as it is.
  EXPECT_EQ(escape_url_piece("Ann Lee&@x/y~z"), "Ann%20Lee%26%40x%2Fy~z");
  // A query value may keep its `/`, unlike a path piece, where it would start a new segment.
  EXPECT_EQ(escape_query_value("a/b c"), "a/b%20c");
  // Escaping works byte by byte, so one two-byte UTF-8 letter gives two escapes.
  EXPECT_EQ(escape_url_piece("\xC3\xA9"), "%C3%A9");
  // Dot segments would be folded away by URL normalisation: they stay one named piece.
  EXPECT_EQ(escape_url_piece("."), "%2E");
  EXPECT_EQ(escape_url_piece(".."), "%2E%2E");
  // Three dots have no special meaning in a path, so they are not escaped.
  EXPECT_EQ(escape_url_piece("..."), "...");
  // A bare `?` would end the path and start the query.
  EXPECT_EQ(escape_url_piece("a?b"), "a%3Fb");
}

}  // namespace
}  // namespace nilvo::tag
