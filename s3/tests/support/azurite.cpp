#include "s3/tests/support/azurite.hpp"

#include <chrono>

#include "s3/tests/support/s3rver.hpp"

namespace nilvo::s3::testing {

std::expected<std::unique_ptr<Azurite>, std::string> Azurite::start() {
  const auto script = source_root() / "tests/tools/azurite/node_modules/azurite/dist/src/blob/main.js";
  if (!std::filesystem::exists(script))
    return std::unexpected("tests/tools/azurite is not installed: " + script.string());
  std::unique_ptr<Azurite> server(new Azurite());
  auto child = testkit::spawn_child({"node", script.string(), "--blobHost", "127.0.0.1", "--blobPort", "0",
                                     "--location", server->data_.path().string(), "--silent", "--disableTelemetry",
                                     "--skipApiVersionCheck"});
  if (!child) return std::unexpected("start azurite: " + child.error());
  server->child_ = std::move(*child);
  const std::string marker = "listens on http://127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = server->child_->out();
    const auto at = out.find(marker);
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      server->port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + marker.size())));
      return server;
    }
    if (auto status = server->child_->wait(std::chrono::milliseconds(50)); status)
      return std::unexpected("azurite exited: " + server->child_->err());
  }
  return std::unexpected("azurite did not start in time");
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
