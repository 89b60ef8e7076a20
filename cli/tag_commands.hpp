#pragma once
// `nilvo tag`: the directory (me, suggest, check, claim, enable, disable), contacts, offers,
// chat (msg, log) and pins, over the tag client of tag/.

#include "agent/base/conn_config.hpp"
#include "cli/args.hpp"
#include "tag/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <expected>
#include <string>
#include <string_view>

namespace nilvo::cli {

// The normal form of a typed tag, or "'<typed>' is not a valid @tag (<reason>) — 3-32
// characters, a-z 0-9 _, starting with a letter".
std::expected<std::string, std::string> parse_tag_arg(std::string_view typed);

// The message a tag-service failure shows on the command line.
std::string tag_error_text(const tag::TagError& error);

// "—" for 0 or less; else "<n><s|m|h|d> ago" or "... from now" against `now`.
std::string relative_time(std::int64_t t, std::int64_t now);
std::string relative_time(std::int64_t t);

// Runs one `tag` command to its end against `client`; `signal` is the hub of the tag rooms and
// `cert` the link certificate of the transfers.
boost::asio::awaitable<std::expected<void, std::string>> run_tag_subcommand(TagCommand command,
                                                                            const tag::TagClient& client,
                                                                            std::string signal, agent::LinkCert cert);

// Loads (or mints) the account's tag identity seed and installs it as the seed every later
// transfer of the process signs its identity binding with.
boost::asio::awaitable<std::expected<void, std::string>> install_tag_identity();

// The pins file behind the SAS prompt's pin checks (failed saves are reported as notes).
void install_tag_pin_access();

// The total size in bytes of everything stored below `dir` (an offered folder's size): links are
// not followed and add nothing, unreadable entries count as nothing, the sum saturates; 0 when
// `dir` cannot be listed.
std::uint64_t folder_size(const std::filesystem::path& dir);

// The tag client of the command line: the hub of `signal`, the signed-in account's token.
tag::TagClient cli_tag_client(std::string_view signal);

}  // namespace nilvo::cli
