#include "webd/tags/tag_contacts_routes.hpp"

#include "runtime/blocking_pool.hpp"
#include "tag/pins.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/tags/tag_frame.hpp"

#include <algorithm>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

using Json = nlohmann::json;

enum class ContactAction { Request, Accept, Decline, Remove };

// The pins file as the listings read it: unreadable counts as no pins.
tag::PinFile readable_pins() {
  auto loaded = tag::load_pins();
  return loaded ? std::move(*loaded) : tag::PinFile{};
}

asio::awaitable<net::Reply> list_contacts(std::shared_ptr<const WebdState> state) {
  const auto client = request_tag_client(*state);
  auto listing = tag::tag_list_contacts(client);
  auto contacts = co_await std::move(listing);
  if (!contacts) co_return tag_failure_reply(std::move(contacts.error()));
  auto reading = runtime::run_blocking(readable_pins);
  const tag::PinFile pins = co_await std::move(reading);
  Json list = Json::array();
  for (auto& c : *contacts) {
    const auto pin = pins.pins.find(tag::parse_tag(c.tag));
    const bool pinned = pin != pins.pins.end();
    const bool verified = pinned && pin->second.verified && c.pubkey && pin->second.pubkey == *c.pubkey;
    list.push_back({{"online", c.online},
                    {"pinned", pinned},
                    {"pubkey", c.pubkey ? Json(*c.pubkey) : Json(nullptr)},
                    {"since", c.since},
                    {"state", c.state},
                    {"tag", c.tag},
                    {"verified", verified}});
  }
  co_return tag_ok_reply({{"contacts", std::move(list)}, {"ok", true}});
}

asio::awaitable<net::Reply> contact_action(std::shared_ptr<const WebdState> state, const net::RequestContext& ctx,
                                           ContactAction action, std::string text) {
  if (!check_csrf(ctx.request, *state)) co_return csrf_refusal();
  auto tag = checked_tag(text);
  if (!tag) co_return std::move(tag.error());
  const auto client = request_tag_client(*state);
  std::expected<void, tag::TagError> done;
  switch (action) {
    case ContactAction::Request: {
      auto op = tag::tag_request_contact(client, *tag);
      done = co_await std::move(op);
      break;
    }
    case ContactAction::Accept: {
      auto op = tag::tag_accept_contact(client, *tag);
      done = co_await std::move(op);
      break;
    }
    case ContactAction::Decline: {
      auto op = tag::tag_decline_contact(client, *tag);
      done = co_await std::move(op);
      break;
    }
    case ContactAction::Remove: {
      auto op = tag::tag_remove_contact(client, *tag);
      done = co_await std::move(op);
      break;
    }
  }
  if (!done) co_return tag_failure_reply(std::move(done.error()));
  co_return tag_ok_reply({{"ok", true}, {"tag", *tag}});
}

// POST contacts/<word>: the action on the body's tag; DELETE contacts/<word>: the contact named
// by the fixed word removed.
asio::awaitable<net::Reply> contact_word(std::shared_ptr<const WebdState> state, net::RequestContext& ctx,
                                         ContactAction action, std::string word) {
  if (ctx.request.method() == http::verb::delete_) {
    auto removing = contact_action(state, ctx, ContactAction::Remove, std::move(word));
    co_return co_await std::move(removing);
  }
  auto reading = read_json_body<PeerReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  auto acting = contact_action(state, ctx, action, std::move(req->tag));
  co_return co_await std::move(acting);
}

asio::awaitable<net::Reply> tag_contacts_request_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  return contact_word(std::move(state), ctx, ContactAction::Request, "request");
}

asio::awaitable<net::Reply> tag_contacts_accept_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  return contact_word(std::move(state), ctx, ContactAction::Accept, "accept");
}

asio::awaitable<net::Reply> tag_contacts_decline_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  return contact_word(std::move(state), ctx, ContactAction::Decline, "decline");
}

// GET contacts: the list; DELETE contacts/{tag}: that contact removed.
asio::awaitable<net::Reply> tag_contacts_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  if (ctx.request.method() == http::verb::get) {
    auto listing = list_contacts(state);
    co_return co_await std::move(listing);
  }
  auto segment = tag_path_param(ctx, "tag");
  if (!segment) co_return std::move(segment.error());
  auto acting = contact_action(state, ctx, ContactAction::Remove, std::move(*segment));
  co_return co_await std::move(acting);
}

net::HttpResponse pins_reply() {
  const tag::PinFile file = readable_pins();
  std::vector<std::pair<std::string, tag::Pin>> entries(file.pins.begin(), file.pins.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second.last_verified > b.second.last_verified; });
  Json list = Json::array();
  for (const auto& [tag, pin] : entries) {
    list.push_back({{"firstSeen", pin.first_seen},
                    {"lastVerified", pin.last_verified},
                    {"pubkey", pin.pubkey},
                    {"tag", tag},
                    {"verified", pin.verified}});
  }
  auto reply = tag_ok_reply({{"ok", true}, {"pins", std::move(list)}});
  reply.set(http::field::cache_control, "no-store");
  return reply;
}

// Every pin, most recently verified first (the pin file is read on the blocking pool).
asio::awaitable<net::Reply> pins_list_handler() {
  auto reading = runtime::run_blocking(pins_reply);
  co_return co_await std::move(reading);
}

asio::awaitable<net::Reply> pin_forget_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto segment = tag_path_param(ctx, "tag");
  if (!segment) co_return std::move(segment.error());
  if (!check_csrf(ctx.request, *state)) co_return csrf_refusal();
  auto tag = checked_tag(*segment);
  if (!tag) co_return std::move(tag.error());
  auto forgetting = runtime::run_blocking([t = *tag] { return tag::forget_pin(t); });
  auto forgot = co_await std::move(forgetting);
  // A pin that was there and could not be removed from the file is no success: the next
  // transfer would still trust it.
  if (!forgot && forgot.error().kind == tag::PinsError::Kind::WriteFailed) {
    co_return tag_json_reply(http::status::internal_server_error, {{"error", forgot.error().text}, {"ok", false}});
  }
  co_return tag_ok_reply({{"ok", true}});
}

// GET pins: every pin; DELETE pins/{tag}: that pin forgotten.
asio::awaitable<net::Reply> tag_pins_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  if (ctx.request.method() == http::verb::get) return pins_list_handler();
  return pin_forget_handler(std::move(state), ctx);
}

}  // namespace

void add_tag_contacts_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto get = http::verb::get;
  const auto post = http::verb::post;
  const auto del = http::verb::delete_;
  const auto bound = [&state](auto fn) {
    return net::Handler([state, fn](net::RequestContext& ctx) { return fn(state, ctx); });
  };
  routes.add(get, "/api/tag/contacts", {bound(tag_contacts_handler)});
  routes.add(post, "/api/tag/contacts/request", {bound(tag_contacts_request_handler), BodyKind::Json});
  routes.add(del, "/api/tag/contacts/request", {bound(tag_contacts_request_handler)});
  routes.add(post, "/api/tag/contacts/accept", {bound(tag_contacts_accept_handler), BodyKind::Json});
  routes.add(del, "/api/tag/contacts/accept", {bound(tag_contacts_accept_handler)});
  routes.add(post, "/api/tag/contacts/decline", {bound(tag_contacts_decline_handler), BodyKind::Json});
  routes.add(del, "/api/tag/contacts/decline", {bound(tag_contacts_decline_handler)});
  routes.add(del, "/api/tag/contacts/{tag}", {bound(tag_contacts_handler)});
  routes.add(get, "/api/tag/pins", {bound(tag_pins_handler)});
  routes.add(del, "/api/tag/pins/{tag}", {bound(tag_pins_handler)});
}

}  // namespace nilvo::webd
