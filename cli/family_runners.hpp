#pragma once
// The runners of the command families whose clients are not part of this build yet (`s3`,
// `cloud`, `tag`, `benchmark hardware`): each ends with "`<command words>` is not
// available in this build yet", which the program reports as a failed command (exit status 1).

#include "agent/base/conn_config.hpp"
#include "cli/args.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace nilvo::cli {

// "`{words}` is not available in this build yet"
std::string not_available_text(std::string_view words);

// The command words of a family record ("s3 up", "tag contacts add").
std::string command_words(const S3Command& cmd);
std::string command_words(const CloudCommand& cmd);
std::string command_words(const TagCommand& cmd);

boost::asio::awaitable<std::expected<void, std::string>> run_s3_command(S3Command cmd);
boost::asio::awaitable<std::expected<void, std::string>> run_cloud_command(Cloud cloud);
boost::asio::awaitable<std::expected<void, std::string>> run_tag_command(Tag tag, agent::LinkCert cert);
boost::asio::awaitable<std::expected<void, std::string>> run_hardware_benchmark(
    BenchmarkCommand::Hardware hardware, bool json);

}  // namespace nilvo::cli
