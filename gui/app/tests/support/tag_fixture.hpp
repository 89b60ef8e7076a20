#pragma once
// The record in a headless context with the tag tasks replaced by a fake that records what the
// frame started, for the tag, offer, chat and queue steps. Results reach the record only the
// way the tasks' would: on the results channel (send). Settings and chat preferences the steps
// save stay in the fixture's configuration root.
//
//   TagHarness t;
//   t.sign_in("acct-1");
//   t.frame();                                   // the profile request starts
//   t.send(ProfileFetched{profile});           // ... and is answered
//   EXPECT_EQ(t.tasks->count("profile"), 1);

#include "core/userdirs.hpp"
#include "gui/app/tag_ui.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace nilvo::gui::testing {

class FakeTagTasks final : public TagTasks {
 public:
  struct Call {
    std::string what;  // "profile", "suggest", "check", "claim", "stream", "history", "contacts",
                       // "create_offer", "accept", "decline", "cancel", "contact_request",
                       // "contact_accept", "contact_decline", "contact_remove", "send", "delete",
                       // "resolve", "set_enabled", "identity"
    std::string arg;   // the name, chat, recipient or offer id
    std::uint64_t generation = 0;
    std::string base;  // the client's base URL (the stream: its signalling URL)
    std::optional<std::int64_t> before;
    std::string from{};                   // accept: the sender; send: the local id
    bool trust = false;                   // accept: also trust; set_enabled: the flag; identity: publish
    std::vector<tag::OfferFile> files{};  // create_offer
    std::string text{};                   // send: the text; delete: the message id
  };
  struct Stream {
    bool finished = false;
    bool cancelled = false;
  };
  class Handle final : public TagTaskHandle {
   public:
    explicit Handle(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
    bool finished() const override { return s_->finished; }
    void cancel() override { s_->cancelled = true; }

   private:
    std::shared_ptr<Stream> s_;
  };

  void fetch_tag_profile(TagTaskArgs a) override { record("profile", {}, a); }
  void fetch_tag_suggestions(TagTaskArgs a) override { record("suggest", {}, a); }
  void start_tag_check(TagTaskArgs a, std::string name) override { record("check", std::move(name), a); }
  void claim_tag(TagTaskArgs a, std::string name) override { record("claim", std::move(name), a); }
  std::unique_ptr<TagTaskHandle> tag_event_stream_task(TagStreamArgs a) override {
    calls.push_back({"stream", {}, a.generation, a.signal_url, std::nullopt});
    streams.push_back(std::make_shared<Stream>());
    return std::make_unique<Handle>(streams.back());
  }
  void load_messages(TagTaskArgs a, std::string chat, std::optional<std::int64_t> before) override {
    record("history", std::move(chat), a, before);
  }
  void refresh_contacts(TagTaskArgs a) override { record("contacts", {}, a); }
  void create_offer(TagTaskArgs a, std::string to, std::vector<tag::OfferFile> files) override {
    record("create_offer", std::move(to), a);
    calls.back().files = std::move(files);
  }
  void accept_offer(TagTaskArgs a, std::string id, std::string from, bool also_trust) override {
    record("accept", std::move(id), a);
    calls.back().from = std::move(from);
    calls.back().trust = also_trust;
  }
  void answer_offer(TagTaskArgs a, OfferAnswer kind, std::string id) override {
    record(kind == OfferAnswer::Cancel ? "cancel" : "decline", std::move(id), a);
  }
  void contact_action(TagTaskArgs a, ContactVerb verb, std::string tag) override {
    static constexpr const char* kNames[] = {"contact_request", "contact_accept", "contact_decline", "contact_remove"};
    record(kNames[static_cast<int>(verb)], std::move(tag), a);
  }
  void send_message(TagTaskArgs a, std::string chat, std::string local_id, std::string text) override {
    record("send", std::move(chat), a);
    calls.back().from = std::move(local_id);
    calls.back().text = std::move(text);
  }
  void delete_message(TagTaskArgs a, std::string chat, std::string id) override {
    record("delete", std::move(chat), a);
    calls.back().text = std::move(id);
  }
  void resolve(TagTaskArgs a, std::string tag) override { record("resolve", std::move(tag), a); }
  void set_enabled(TagTaskArgs a, bool enabled) override {
    record("set_enabled", {}, a);
    calls.back().trust = enabled;
  }
  void identity(TagTaskArgs a, bool publish_key) override {
    record("identity", {}, a);
    calls.back().trust = publish_key;
  }

  int count(std::string_view what) const {
    int n = 0;
    for (const auto& c : calls) n += c.what == what ? 1 : 0;
    return n;
  }
  const Call* last(std::string_view what) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->what == what) return &*it;
    }
    return nullptr;
  }

  std::vector<Call> calls;
  std::vector<std::shared_ptr<Stream>> streams;

 private:
  void record(std::string what, std::string arg, const TagTaskArgs& a, std::optional<std::int64_t> before = {}) {
    calls.push_back({std::move(what), std::move(arg), a.generation, a.client.base, before});
  }
};

class TagHarness {
 public:
  explicit TagHarness(HeadlessOptions options = {})
      : h(std::move(options)), tasks(std::make_shared<FakeTagTasks>()) {
    h.app->services.tag_tasks = tasks;
    h.app->settings.signal = "wss://hub.test/ws";
    h.app->saved_settings_json.clear();
  }

  GuiApp& app() { return *h.app; }
  TagUiState& tag() { return h.app->tag_state; }

  // A sign-in (or sign-out) whose profile is already loaded: the process's active account, the
  // account cell and the record's profile agree, so the profile switch reloads nothing and the
  // settings save writes.
  void sign_in(std::optional<std::string> account) {
    core::set_active_account(account ? std::optional<std::string_view>(*account) : std::nullopt);
    h.app->settings_account = account;
    std::lock_guard lock(h.app->account_state->mutex);
    h.app->account_state->value.account_id = std::move(account);
  }
  void sign_out() { sign_in(std::nullopt); }

  // A result of the current generation, as a task would send it.
  void send(TagResultBody body) { send_as(h.app->tag_state.generation, std::move(body)); }
  void send_as(std::uint64_t generation, TagResultBody body) {
    (void)h.app->tag_state.result_sender.try_send(TagResultMsg{generation, std::move(body)});
  }
  void event(signal::TagEvent e) { send(InboxEvent{std::move(e)}); }

  FrameOutput frame(const std::function<void(FrameInput&)>& edit = {}) { return h.frame(edit); }
  FrameOutput frame_unfocused() {
    return h.frame([](FrameInput& in) { in.focused = false; });
  }

  // Signed in, profile answered with `my_tag` (none: no tag claimed), two frames run.
  void ready(std::optional<std::string> my_tag = std::string("ann"), bool enabled = true) {
    sign_in("acct-1");
    frame();
    tag::TagProfile p;
    p.tag = my_tag;
    p.claimed = my_tag.has_value();
    p.enabled = enabled;
    send(ProfileFetched{p});
    frame();
  }

  HeadlessApp h;
  std::shared_ptr<FakeTagTasks> tasks;
};

}  // namespace nilvo::gui::testing
