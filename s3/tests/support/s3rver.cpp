/*
 * Runs s3rver under node as a child process and hands tests a profile that reaches it. start()
 * launches the child on port 0, then polls its output until the line naming the chosen port is
 * complete. Only then is port_ set, which endpoint() and profile() read. alter_stored_bytes() goes
 * round the server and edits files in its data folder.
 */
#include "s3/tests/support/s3rver.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace nilvo::s3::testing {

std::filesystem::path source_root() { return NILVO_SOURCE_ROOT_DIR; }

std::expected<std::unique_ptr<S3rver>, std::string> S3rver::start() {
  const auto script = source_root() / "tests/tools/s3rver/node_modules/s3rver/bin/s3rver.js";
  if (!std::filesystem::exists(script)) return std::unexpected("tests/tools/s3rver is not installed: " + script.string());
  std::unique_ptr<S3rver> server(new S3rver());
  // Its continuation tokens use DES, which node's OpenSSL 3 keeps in its legacy provider: without
  // it every listing past 1,000 keys fails with a 500.
  auto child = testkit::spawn_child({"node", "--openssl-legacy-provider", script.string(), "-d",
                                     server->data_.path().string(), "-a", "127.0.0.1", "-p", "0", "--silent"});
  if (!child) return std::unexpected("start s3rver: " + child.error());
  server->child_ = std::move(*child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = server->child_->out();
    const auto at = out.find("listening on 127.0.0.1:");
    // The newline shows that the whole port number has arrived; without that test a half-written
    // line could give 40 instead of 40213.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      // The searched text is 23 characters long, so the digits start at `at + 23`; stoi stops at
      // the line's end.
      server->port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 23)));
      return server;
    }
    // The wait is also the pause between two looks at the output, and it ends the loop early when
    // the child has exited.
    if (auto status = server->child_->wait(std::chrono::milliseconds(50)); status)
      return std::unexpected("s3rver exited: " + server->child_->err());
  }
  return std::unexpected("s3rver did not start in time");
}

Profile S3rver::profile(const std::string& bucket) const {
  Profile p;
  p.id = "s3rver-" + bucket;
  p.name = "s3rver";
  p.provider_id = "custom";
  p.bucket = bucket;
  p.endpoint = endpoint();
  p.access_key = kS3rverKey;
  p.path_style = true;
  p.allow_http = true;
  return p;
}

std::size_t S3rver::alter_stored_bytes(std::string_view data) const {
  std::size_t changed = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir())) {
    // The size is compared first, so only files of the right length are read.
    if (!e.is_regular_file() || e.file_size() != data.size()) continue;
    std::string held(data.size(), '\0');
    {
      std::ifstream in(e.path(), std::ios::binary);
      in.read(held.data(), static_cast<std::streamsize>(held.size()));
    }
    if (held != data) continue;
    // XOR with a non-zero value always changes the byte, and the length stays the same.
    held[held.size() / 2] = static_cast<char>(held[held.size() / 2] ^ 0x5a);
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << held;
    ++changed;
  }
  return changed;
}

}  // namespace nilvo::s3::testing
