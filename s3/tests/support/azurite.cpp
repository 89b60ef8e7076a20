/*
 * Starts the blob service of an npm-installed Azurite under node and builds profiles for its
 * containers. start() learns the port from the child's output, so a caller gets either a server
 * that has announced itself or the reason as text.
 */
#include "s3/tests/support/azurite.hpp"

#include <chrono>

#include "s3/tests/support/listening.hpp"
#include "s3/tests/support/s3rver.hpp"

namespace nilvo::s3::testing {

std::expected<std::unique_ptr<Azurite>, std::string> Azurite::start() {
  const auto script = source_root() / "tests/tools/azurite/node_modules/azurite/dist/src/blob/main.js";
  if (!std::filesystem::exists(script))
    return std::unexpected("tests/tools/azurite is not installed: " + script.string());
  std::unique_ptr<Azurite> server(new Azurite());
  // Port 0 lets the system pick a free port, so test runs side by side don't collide;
  // wait_for_port reads the real one below.
  auto child = testkit::spawn_child({"node", script.string(), "--blobHost", "127.0.0.1", "--blobPort", "0",
                                     "--location", server->data_.path().string(), "--silent", "--disableTelemetry",
                                     "--skipApiVersionCheck"});
  if (!child) return std::unexpected("start azurite: " + child.error());
  server->child_ = std::move(*child);
  // The child is owned by the server object before this wait, so an early return on a timeout also
  // destroys it.
  auto port = wait_for_port(*server->child_, "listens on http://127.0.0.1:", "azurite", std::chrono::seconds(20));
  if (!port) return std::unexpected(port.error());
  server->port_ = *port;
  return server;
}

Profile Azurite::profile(const std::string& container) const {
  Profile p;
  p.id = "azurite-" + container;
  p.name = "azurite";
  p.provider_id = "azure-blob";
  p.bucket = container;
  p.allow_http = true;
  return p;
}

}  // namespace nilvo::s3::testing
