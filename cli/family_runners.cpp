/*
 * Connects the parsed records of the `s3`, `cloud`, `tag` and hardware benchmark commands to the
 * code that carries them out. One half turns a record back into the words the user typed, by using
 * the variant's index as a position in a word table. The other half consists of thin coroutines
 * that take their record by value, move it into the matching subcommand coroutine and return its
 * result unchanged.
 */
#include "cli/family_runners.hpp"

#include "cli/benchmark_command.hpp"
#include "cli/cloud_commands.hpp"
#include "cli/s3_commands.hpp"
#include "cli/tag_commands.hpp"

#include <array>
#include <string_view>

namespace nilvo::cli {

namespace {

using Result = std::expected<void, std::string>;

// Subcommand names in variant order.
constexpr std::array<std::string_view, 14> kS3Words{
    "providers", "add", "ls", "rm", "test", "create-bucket", "autotune", "speedtest", "delete", "mv",
    "mkdir", "list", "up", "down"};
constexpr std::array<std::string_view, 12> kCloudWords{
    "status", "ls", "up", "down", "rm", "mkdir", "mv", "share", "shares", "edit-share", "unshare", "speedtest"};
constexpr std::array<std::string_view, 13> kTagWords{
    "me", "suggest", "check", "claim", "enable", "disable", "contacts", "offers", "send", "msg", "log",
    "pins", "listen"};
constexpr std::array<std::string_view, 4> kContactsWords{"add", "accept", "decline", "rm"};
constexpr std::array<std::string_view, 3> kOffersWords{"accept", "decline", "cancel"};

// The assertion compares only the counts, so two words in the wrong order still compile and give
// the wrong name. The variant must hold a value, because the index is used unchecked.
template <std::size_t N, class V>
std::string word_of(const std::array<std::string_view, N>& words, const V& variant) {
  static_assert(std::variant_size_v<V> == N, "one word per subcommand");
  return std::string(words[variant.index()]);
}

}  // namespace

std::string not_available_text(std::string_view words) {
  return "`" + std::string(words) + "` is not available in this build yet";
}

std::string command_words(const S3Command& cmd) { return "s3 " + word_of(kS3Words, cmd.command); }
std::string command_words(const CloudCommand& cmd) { return "cloud " + word_of(kCloudWords, cmd.command); }

std::string command_words(const TagCommand& cmd) {
  std::string words = "tag " + word_of(kTagWords, cmd.command);
  if (const auto* c = std::get_if<TagCommand::Contacts>(&cmd.command); c != nullptr && c->command) {
    words += " " + word_of(kContactsWords, c->command->command);
  } else if (const auto* o = std::get_if<TagCommand::Offers>(&cmd.command); o != nullptr && o->command) {
    words += " " + word_of(kOffersWords, o->command->command);
  } else if (const auto* p = std::get_if<TagCommand::Pins>(&cmd.command); p != nullptr && p->command) {
    // No word table here: `forget` is the one subcommand of `pins`. A second one would need a
    // table as above, and no assertion would point that out.
    words += " forget";
  }
  return words;
}

// The awaitable is move-only, hence the std::move on a named local. Parameters live in the
// coroutine frame, so the caller's record may be gone by the time this resumes.
boost::asio::awaitable<Result> run_s3_command(S3Command cmd) {
  auto work = run_s3_subcommand(std::move(cmd));
  co_return co_await std::move(work);
}

boost::asio::awaitable<Result> run_cloud_command(Cloud cloud) {
  auto work = run_cloud_subcommand(std::move(cloud));
  co_return co_await std::move(work);
}

boost::asio::awaitable<Result> run_tag_command(Tag tag, agent::LinkCert cert) {
  // The client is made and the pin access installed before the subcommand coroutine is created.
  // Moving `tag.command` leaves `tag.signal` intact, so it can still be passed on.
  const auto client = cli_tag_client(tag.signal);
  install_tag_pin_access();
  auto work = run_tag_subcommand(std::move(tag.command), client, tag.signal, std::move(cert));
  co_return co_await std::move(work);
}

boost::asio::awaitable<Result> run_hardware_benchmark(BenchmarkCommand::Hardware hardware, bool json) {
  auto work = run_hardware_benchmark_command(std::move(hardware), json);
  co_return co_await std::move(work);
}

}  // namespace nilvo::cli
