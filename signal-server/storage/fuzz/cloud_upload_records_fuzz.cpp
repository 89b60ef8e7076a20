// The multipart-upload and share routes' readers of outside input: the stored upload record
// (a row of the database), the JSON bodies of init, complete/abort, share creation and update,
// the declared part size and the share password header; and the part geometry of any size.
// A record that reads must write and read back to the same text; a body that reads must keep
// its members' rules; a geometry must stay within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "signal-server/storage/cloud_share.hpp"
#include "signal-server/storage/cloud_share_routes.hpp"
#include "signal-server/storage/cloud_upload.hpp"
#include "signal-server/storage/cloud_upload_routes.hpp"

using namespace nilvo;
using namespace nilvo::signal_server;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

net::HttpRequest json_request(std::string_view body) {
  net::HttpRequest req;
  req.set(net::http::field::content_type, "application/json");
  req.body() = std::string(body);
  return req;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto stored = decode_upload_record(text)) {
    const auto& s = stored->session;
    check(s.size >= 1 && s.part_size >= kMinPartSize && s.part_size <= kMaxPartSize);
    check(upload_part_count(s.size, s.part_size) == s.part_count);
    auto written = encode_upload_record(*stored);
    auto again = decode_upload_record(written);
    check(again && encode_upload_record(*again) == written);
  }

  auto req = json_request(text);
  if (auto init = read_upload_init_req(req)) check(init->path.size() <= text.size());
  if (auto id = read_upload_finish_req(req)) check(id->size() <= text.size());
  if (auto share = read_share_req(req)) check(share->path.size() <= text.size());
  if (auto update = read_share_update_req(req)) check(!update->password || update->password->size() <= text.size());

  auto line = text.substr(0, text.find('\n'));
  net::HttpRequest headers;
  if (line.find_first_of("\r\n") == std::string_view::npos) {
    headers.set("x-nilvo-size", line);
    if (auto n = declared_size_header(headers)) check(std::to_string(*n).size() <= line.size());
    headers.set("x-nilvo-share-pass", line);
    if (auto pw = share_password_candidate(headers, std::nullopt)) {
      for (unsigned char c : *pw) check(c == '\t' || (c >= 0x20 && c <= 0x7e));
    }
  }

  if (size >= 16) {
    std::uint64_t upload_size = 0, max = 0;
    std::memcpy(&upload_size, data, 8);
    std::memcpy(&max, data + 8, 8);
    upload_size = upload_size == 0 ? 1 : upload_size;
    for (auto pref : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(max)}) {
      auto part = upload_part_size(false, upload_size, pref);
      check(part >= kMinPartSize && part <= kMaxPartSize);
      if (auto count = upload_part_count(upload_size, part)) {
        UploadSession s;
        s.size = upload_size;
        s.part_size = part;
        s.part_count = *count;
        check(expected_part_len(s, *count - 1) >= 1 && expected_part_len(s, *count - 1) <= part);
        check(expected_part_len(s, *count) == 0);
      }
    }
  }
  return 0;
}
