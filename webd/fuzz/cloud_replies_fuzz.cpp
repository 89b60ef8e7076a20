// The hosted storage's replies as the daemon hands them to the page, and the page's bodies of
// the cloud routes, on arbitrary bytes. A reply the client accepts becomes a page reply whose
// members are sorted, which reads back whole and keeps the counts it was given; a body is a
// record or a refusal with 400 or 422.
#include "core/fuzz/fuzz_check.hpp"
#include "webd/cloud/cloud_routes.hpp"
#include "webd/cloud/cloud_transfers.hpp"
#include "webd/shell/json_body.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

using nilvo::fuzz::check;

namespace {

// Every object's members in ascending byte order, all the way down.
bool sorted(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    const std::string* last = nullptr;
    for (const auto& [k, member] : v.items()) {
      if (last != nullptr && !(*last < k)) return false;
      if (!sorted(member)) return false;
      last = &k;
    }
  }
  if (v.is_array()) {
    for (const auto& item : v) {
      if (!sorted(item)) return false;
    }
  }
  return true;
}

// The page's text of a reply, read back in the order written.
nlohmann::ordered_json written(const nlohmann::json& reply) {
  return nlohmann::ordered_json::parse(nilvo::core::json_compact(reply));
}

template <class Req>
void body(const nilvo::core::JsonNode& node) {
  auto req = Req::read(node);
  if (!req) {
    const auto status = nilvo::webd::json_fault_reply(req.error()).result_int();
    check(status == 400 || status == 422);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nilvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto status = cloud::parse_status(text)) {
    auto page = written(webd::cloud_status_json(*status, std::nullopt, "http1", std::nullopt));
    check(sorted(page));
    check(page["plan"] == status->plan && page["usage"]["bytes"] == status->usage.bytes);
  }
  if (auto entries = cloud::parse_listing(text)) {
    auto page = written(webd::cloud_listing_json("p", *entries));
    check(sorted(page));
    check(page["entries"].size() == entries->size());
  }
  if (auto shares = cloud::parse_shares(text)) {
    auto page = written(webd::cloud_shares_json(*shares));
    check(sorted(page));
    check(page["shares"].size() == shares->size());
    for (const auto& s : page["shares"]) check(s.size() == 10);
  }
  auto node = core::parse_json_strict(text, webd::json_body_parse_options());
  if (!node) return 0;
  body<webd::CloudRmReq>(*node);
  body<webd::CloudRenameReq>(*node);
  body<webd::ShareUpdateReq>(*node);
  body<webd::TokenReq>(*node);
  body<webd::CloudUploadReq>(*node);
  body<webd::ConfirmReq2>(*node);
  body<webd::CloudDownloadReq>(*node);
  if (auto share = webd::ShareReq::read(*node)) {
    const auto request = webd::share_request(*share);
    check(!request.expires_secs || *request.expires_secs != 0);
    check(!request.max_downloads || *request.max_downloads != 0);
  } else {
    const auto status = webd::json_fault_reply(share.error()).result_int();
    check(status == 400 || status == 422);
  }
  return 0;
}
