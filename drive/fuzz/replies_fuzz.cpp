// Google Drive replies as a server (or anything on the path) may send them: the token reply,
// file metadata, created-file ids, listings and the resumable upload's Range header, on
// arbitrary bytes with an arbitrary status. Decoders either fail with a text or give values
// that hold together.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/fuzz/fuzz_check.hpp"
#include "drive/client.hpp"

using nilvo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nilvo;
  if (size == 0) return 0;
  net::HttpClientResponse reply;
  reply.status = data[0] < 128 ? 200 : 272 + data[0];  // half successes, the rest 400 to 527
  reply.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (auto token = drive::read_token_reply(reply, "token")) {
    check(!token->access_token.empty() || reply.body.find("\"access_token\"") != std::string::npos);
    (void)drive::token_lifetime(token->expires_in);
  } else {
    check(!token.error().empty());
  }
  if (auto meta = drive::drive_read_meta(reply, "meta")) (void)drive::size_bytes(*meta);
  (void)drive::drive_read_id(reply, "create");
  if (auto page = drive::read_file_list(reply, "list")) {
    for (const auto& f : page->first) (void)drive::size_bytes(f);
  }
  if (auto range = drive::parse_probe_range(std::optional<std::string>(reply.body))) (void)*range;
  return 0;
}
