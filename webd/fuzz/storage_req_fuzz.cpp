// The storage routes' request bodies on arbitrary bytes: each record the routes read (list,
// folder, rename, delete, cancel, upload, download, save), then what the routes derive from them
// at once: the profile a save describes and the local name of a download. Every outcome is a
// record or a 400/422 refusal; a derived name is never empty and never climbs a folder.
#include "s3/folders.hpp"
#include "webd/storage/storage_routes.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class Req>
std::optional<Req> read_as(const nilvo::core::JsonNode& node) {
  auto r = Req::read(node);
  if (!r) {
    auto reply = nilvo::webd::json_fault_reply(r.error());
    if (reply.result_int() != 400 && reply.result_int() != 422) std::abort();
    return std::nullopt;
  }
  return std::move(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto node = nilvo::core::parse_json_strict(body, nilvo::webd::json_body_parse_options());
  if (!node) return 0;
  (void)read_as<nilvo::webd::ListReq>(*node);
  (void)read_as<nilvo::webd::MkdirReq>(*node);
  (void)read_as<nilvo::webd::RenameReq>(*node);
  (void)read_as<nilvo::webd::RmReq>(*node);
  (void)read_as<nilvo::webd::CancelReq>(*node);
  (void)read_as<nilvo::webd::UploadReq>(*node);
  if (auto save = read_as<nilvo::webd::SaveReq>(*node)) {
    const auto profile = nilvo::webd::profile_from_save_req(*save);
    if (profile.id.empty()) std::abort();
    if (profile.prefix.starts_with('/') || profile.prefix.ends_with('/')) std::abort();
  }
  if (auto download = read_as<nilvo::webd::DownloadReq>(*node)) {
    const auto name = nilvo::s3::sanitize_download_name(download->name);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) std::abort();
  }
  return 0;
}
