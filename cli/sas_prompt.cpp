/*
 * Decides whether a transfer may go on after the two sides derive a security code, by a stored
 * identity pin, by --yes or by asking the user. The installed handler runs the interactive
 * coroutine, which gathers the tag and pin, has a plan computed, then prints it, records pins and,
 * if the plan says so, reads an answer. Planning is kept apart from these effects. Pin callbacks
 * sit in a mutex-guarded global and must be set before a prompt for pins to count; without a
 * lookup the check runs on an empty pin.
 */
#include "cli/sas_prompt.hpp"

#include "cli/file_selection.hpp"
#include "cli/sanitize.hpp"
#include "cli/transfer_events.hpp"
#include "core/env.hpp"
#include "core/tag.hpp"
#include "core/text.hpp"
#include "runtime/blocking_pool.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace nilvo::cli {

namespace {

std::mutex g_pin_mutex;
PinAccess g_pins;

// Returns a copy so that the callbacks run without the mutex held; a slow lookup or a callback
// that calls set_pin_access cannot deadlock on it.
PinAccess pin_access() {
  std::lock_guard lock(g_pin_mutex);
  return g_pins;
}

// Until `fd` has something to read (a line, or its end), cancellable. A descriptor the reactor
// cannot watch (a regular file, /dev/null) never blocks a read: it returns at once.
boost::asio::awaitable<void> readable(int fd) {
  // Watches a duplicate because the stream descriptor closes what it owns on destruction, and the
  // caller's descriptor must stay open.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return;
  boost::asio::posix::stream_descriptor watched(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  watched.assign(copy, ec);
  if (ec) {
    ::close(copy);
    co_return;
  }
  co_await watched.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // Only cancellation is passed on. Other wait errors, such as an unwatchable descriptor, fall
  // through so that the caller goes on to read.
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string required_line(const std::string& code, bool peer_requires) {
  return "[sas] " + code + " — verification is REQUIRED for this session (" +
         (peer_requires ? "the peer requires verification"
                        : "this side's security profile requires verification") +
         "); --yes does not apply. Compare the code with the other side out of band and answer.\n";
}

// Inserts the code and tag as given, so both must already be sanitised. never_verified has an
// effect only when there is a tag.
std::string sas_box(const agent::SasPrompt& p, const std::optional<std::string>& tag,
                    bool never_verified) {
  std::string s = "\n";
  s += "  ┌─ Verify the security code " + repeat("─", 30) + "\n";
  s += "  │  Security code (SAS):  " + p.sas + "\n";
  s += "  │  You are " + std::string(agent::sas_role_label(p.role)) +
       (p.relayed ? " (via a relay)" : "") + ".\n";
  if (tag) {
    s += "  │  Peer: @" + *tag + "\n";
    if (never_verified) {
      s += "  │  You have never verified @" + *tag + " before. Confirming pins\n";
      s += "  │  their identity key, so later transfers with them verify\n";
      s += "  │  silently — and a CHANGED key will stop the transfer.\n";
    }
  }
  s += "  │  Compare this code with the other person OUT OF BAND\n";
  s += "  │  (a call or message). It must be IDENTICAL on both sides.\n";
  s += "  │  If the codes differ, someone is relaying your transfer\n";
  s += "  │  (man-in-the-middle) — answer 'n'.\n";
  s += "  └" + repeat("─", 57) + "\n";
  s += "  Do the codes match? [y/N] ";
  return s;
}

}  // namespace

void set_pin_access(PinAccess access) {
  std::lock_guard lock(g_pin_mutex);
  g_pins = std::move(access);
}

// Fills in a plan without printing, recording or asking; the caller carries it out. The pin
// outcome comes first, so a changed or vanished key ends in refusal before --yes is looked at.
SasPlan plan_sas(const agent::SasPrompt& prompt, bool assume_yes, agent::SecurityProfile profile,
                 bool enforce, const std::optional<std::string>& context_tag, const tag::StoredPin& pin) {
  SasPlan plan;
  plan.tag = context_tag;
  const auto& key = prompt.peer_identity;
  const bool paranoid = profile == agent::SecurityProfile::Paranoid;
  const bool required = agent::sas_policy_demands(profile, enforce, prompt.peer_requires_verify);
  if (context_tag) {
    const tag::PinCheck check = tag::check_peer_key(key, pin);
    switch (check) {
      case tag::PinCheck::NoPin: plan.status = PinStatus::FirstContact; break;
      case tag::PinCheck::Changed: plan.status = PinStatus::KeyChanged; break;
      case tag::PinCheck::Missing: plan.status = PinStatus::KeyMissing; break;
      case tag::PinCheck::Matches:
        // A matching key is not enough by itself: confirmed_by_pin also weighs whether
        // verification is required. When it declines, the plan goes on to the --yes and prompt
        // rules below.
        plan.status = tag::confirmed_by_pin(check, required) ? PinStatus::VerifiedByPin : PinStatus::NoPinInfo;
        break;
      case tag::PinCheck::Unknown:
      case tag::PinCheck::Unverifiable: break;
    }
  }
  const std::string tag = context_tag.value_or("");

  switch (plan.status) {
    case PinStatus::VerifiedByPin:
      plan.text = "[sas] verified @" + tag + " by its pinned identity key — no code to compare.\n";
      plan.result = true;
      plan.record_verified = true;
      return plan;
    case PinStatus::KeyChanged:
    case PinStatus::KeyMissing: {
      const bool changed = plan.status == PinStatus::KeyChanged;
      plan.text = format_identity_alarm(tag, changed) + "\n";
      plan.alarm_summary = changed ? "nilvotag identity alarm: @" + tag + "'s identity key changed — aborted"
                                   : "nilvotag identity alarm: @" + tag +
                                         " presented no identity key although yours is verified — aborted";
      plan.result = false;
      return plan;
    }
    default:
      break;
  }

  const bool never_verified = plan.status == PinStatus::FirstContact;
  // Under a paranoid profile or enforcement, --yes only adds a notice and the question is still
  // asked. Otherwise --yes confirms by itself unless the peer requires verification, which leads
  // to the notice and the question too.
  if (paranoid || enforce) {
    if (assume_yes) plan.text += required_line(prompt.sas, prompt.peer_requires_verify);
  } else if (assume_yes && !prompt.peer_requires_verify) {
    // The key is to be stored as unverified, since nobody compared the code. Without a tag or a
    // key there is nothing to pin.
    if (context_tag && key) plan.record_verified = false;
    plan.text += "[sas] " + prompt.sas + " auto-confirmed (--yes)\n";
    plan.result = true;
    return plan;
  } else if (assume_yes) {
    plan.text += required_line(prompt.sas, true);
  }
  plan.text += sas_box(prompt, context_tag, never_verified);
  plan.ask = true;
  return plan;
}

// Ignores case and surrounding space: " YES " confirms, while an empty answer or "yep" does not.
bool sas_answer_confirms(std::string_view answer) {
  // A pasted answer may carry a no-break or ideographic space around it.
  const std::string a = core::ascii_lower(core::trim_unicode_space(answer));
  return a == "y" || a == "yes";
}

boost::asio::awaitable<bool> confirm_sas_interactive(agent::SasPrompt prompt, bool assume_yes,
                                                     LineReader read, int input) {
  std::optional<std::string> tag;
  // The context is consulted only for tag rooms, so one left in the process-wide slot cannot
  // attach its tag to a session with another kind of code.
  if (core::is_tag_room(prompt.code)) {
    if (auto ctx = tag_peer_context()) tag = ctx->tag;
  }
  const PinAccess pins = pin_access();
  tag::StoredPin pin;
  if (tag && pins.lookup) pin = pins.lookup(*tag);

  // Texts of the peer and the hub are shown only sanitised.
  agent::SasPrompt shown = prompt;
  shown.sas = sanitize_for_terminal(prompt.sas);
  const std::optional<std::string> shown_tag =
      tag ? std::optional<std::string>(sanitize_for_terminal(*tag)) : std::nullopt;
  SasPlan plan = plan_sas(shown, assume_yes, agent::sas_confirm_mode(), agent::enforce_verification(),
                          shown_tag, pin);
  // The pin decision uses the real key and tag.
  write_stderr(plan.text);
  if (plan.alarm_summary) set_pending_alarm(*plan.alarm_summary);
  // Tests that a value is present, not that it is true: false still records the key, as
  // unverified. The raw tag is used here so that the pin is stored under the same name it was
  // looked up by.
  if (plan.record_verified && tag && prompt.peer_identity && pins.record) {
    pins.record(*tag, *prompt.peer_identity, *plan.record_verified);
  }
  if (plan.status == PinStatus::VerifiedByPin) mark_tag_peer_verified();
  if (!plan.ask) co_return plan.result;

  // Waits on the reactor first because a blocking read on a pool thread cannot be cancelled; while
  // the user is still thinking, the coroutine can be. A negative input skips the wait.
  if (input >= 0) co_await readable(input);
  auto reader = read;
  // A missing reader or end of input gives no answer, which counts as an empty one below and so
  // refuses the transfer.
  auto answer_read = [reader]() -> std::optional<std::string> { return reader ? reader() : std::nullopt; };
  std::optional<std::string> answer = co_await runtime::run_blocking(std::move(answer_read));
  if (sas_answer_confirms(answer.value_or(""))) {
    write_stderr("  ✓ Security code confirmed — starting transfer.\n");
    if (tag && prompt.peer_identity && pins.record) pins.record(*tag, *prompt.peer_identity, true);
    co_return true;
  }
  write_stderr("  ✗ Security code not confirmed — aborting the transfer.\n");
  co_return false;
}

void install_sas_handler(bool assume_yes) {
  // Captures assume_yes by value because the handler outlives this call. The descriptor waited on
  // must be the one the line reader reads from.
  agent::set_sas_confirm_handler([assume_yes](agent::SasPrompt prompt) -> boost::asio::awaitable<bool> {
    co_return co_await confirm_sas_interactive(std::move(prompt), assume_yes, &read_stdin_line, STDIN_FILENO);
  });
}

}  // namespace nilvo::cli
