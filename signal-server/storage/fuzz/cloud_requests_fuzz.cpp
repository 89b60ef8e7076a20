// What the hosted storage routes read from a request: the query string (first line of the
// input) as a file query and its path through the path rule and the object keys, the body (the
// rest) as a folder or rename request and as a plan-limits override, and two subjects (the
// body split at its first NUL) through the per-user prefix. Accepted values must keep the forms
// the routes rely on: a normalised path is a fixed point of the rule, its object key stays
// under the caller's prefix and never navigates, listed names read back, and distinct
// subjects never share a prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/strict_json.hpp"
#include "signal-server/storage/cloud.hpp"
#include "signal-server/tags/tag_request.hpp"

using namespace nilvo;
using namespace nilvo::signal_server;

namespace {

void check_path(std::string_view raw, bool allow_root) {
  auto valid = validate_cloud_path(raw, allow_root);
  if (!valid) return;
  const std::string& p = *valid;
  if (p.empty()) {
    if (!allow_root) std::abort();
    return;
  }
  if (p.size() > 1024 || p.front() == '/' || p.back() == '/' || p.find("//") != std::string::npos) std::abort();
  if (p == ".uploads" || p.starts_with(".uploads/")) std::abort();
  auto again = validate_cloud_path(p, false);
  if (!again || *again != p) std::abort();
  const std::string prefix = StorePath::from_key(user_storage_prefix("alice")).location() + "/";
  auto key = object_key("alice", p).location();
  if (!key.starts_with(prefix)) std::abort();
  std::size_t start = 0;
  while (start <= key.size()) {
    auto slash = key.find('/', start);
    auto seg = std::string_view(key).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") std::abort();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Each component of a valid path reads back from its listed (escaped) form.
  start = 0;
  while (start <= p.size()) {
    auto slash = p.find('/', start);
    auto comp = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (listed_relative_path(escape_store_segment(comp)) != comp) std::abort();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

void check_body(std::string_view body) {
  net::HttpRequest req;
  req.set(net::http::field::content_type, "application/json");
  req.body() = std::string(body);
  std::string path, from, to;
  auto mkdir = read_tag_body(req, "MkdirReq", {core::required_field("path", path)});
  if (!mkdir) check_path(path, false);
  auto rename = read_tag_body(req, "RenameReq", {core::required_field("from", from), core::required_field("to", to)});
  if (!rename) {
    check_path(from, false);
    check_path(to, false);
  }
  if (mkdir && mkdir->result() != net::http::status::bad_request &&
      mkdir->result() != net::http::status::unprocessable_entity) {
    std::abort();
  }
  auto limits = parse_cloud_limits(body);
  (void)limits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view query = text.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  if (auto q = read_file_query(query)) {
    check_path(q->path, false);
    check_path(q->path, true);
  } else if (q.error().result() != net::http::status::bad_request) {
    std::abort();
  }
  check_body(body);

  const auto nul = body.find('\0');
  if (nul != std::string_view::npos) {
    auto a = body.substr(0, nul), b = body.substr(nul + 1);
    if (a != b && user_storage_prefix(a) == user_storage_prefix(b)) std::abort();
    if (a != b && object_key(a, "").location() == object_key(b, "").location()) std::abort();
  }
  auto disposition = content_disposition(body);
  for (char c : disposition) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) std::abort();
  }
  return 0;
}
