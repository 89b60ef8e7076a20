#pragma once
// The handlers of `nilvo s3`: saved storage integrations and the objects in them.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "cli/family_args.hpp"

namespace nilvo::cli {

boost::asio::awaitable<std::expected<void, std::string>> run_s3_subcommand(S3Command cmd);

// The secret of `nilvo s3 add`: the option's value (with a warning on standard error), else
// NILVO_S3_SECRET, else a prompt on standard error read without echo from a console.
std::string read_secret_access_key(const std::string& option_value);

}  // namespace nilvo::cli
