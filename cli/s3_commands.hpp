#pragma once
// The handlers of `nilvo s3`: saved storage integrations and the objects in them.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "cli/family_args.hpp"
#include "s3/client.hpp"
#include "s3/profiles.hpp"
#include "s3/store.hpp"

namespace nilvo::cli {

boost::asio::awaitable<std::expected<void, std::string>> run_s3_subcommand(S3Command cmd);

// The saved record named (else with the id) `text`.
std::expected<s3::Profile, std::string> find_saved_integration(const std::string& text);
// The saved record opened with its secret from the keychain as an integration of its kind.
// Local: nothing is sent. Blocking (reads the keychain).
std::expected<s3::StorageClient, std::string> read_saved_s3_secret(const std::string& text);

// The secret of `nilvo s3 add`: the option's value (with a warning on standard error), else
// NILVO_S3_SECRET, else a prompt on standard error read without echo from a console.
std::string read_secret_access_key(const std::string& option_value);

}  // namespace nilvo::cli
