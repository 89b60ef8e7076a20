#pragma once
// The handlers of `nilvo s3`: saved storage integrations and the objects in them.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "cli/family_args.hpp"
#include "s3/client.hpp"
#include "s3/profiles.hpp"

namespace nilvo::cli {

boost::asio::awaitable<std::expected<void, std::string>> run_s3_subcommand(S3Command cmd);

// A saved S3 integration ready for use: its record, a client holding its secret, its prefix
// without leading or trailing "/", and the secret itself (for presigning).
struct OpenedIntegration {
  s3::Profile profile;
  std::unique_ptr<s3::Client> client;
  std::string prefix;
  std::string secret;
};
// The saved record named (else with the id) `text`.
std::expected<s3::Profile, std::string> find_saved_integration(const std::string& text);
// The saved record with its secret from the keychain; only S3-kind providers open. Blocking.
std::expected<OpenedIntegration, std::string> open_saved_integration(const std::string& text);

// The secret of `nilvo s3 add`: the option's value (with a warning on standard error), else
// NILVO_S3_SECRET, else a prompt on standard error read without echo from a console.
std::string read_secret_access_key(const std::string& option_value);

}  // namespace nilvo::cli
