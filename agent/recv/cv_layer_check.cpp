#include "agent/recv/cv_layer_check.hpp"

#include "agent/recv/control_readers.hpp"
#include "core/crypto.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

bool cv_layer_matches(const std::vector<core::Hash32>& cvs, const FileManifest& m) {
  if (m.chunk_count < 2 || m.chunk_count > 4194304) return false;
  if (cvs.size() != static_cast<std::uint64_t>(m.chunk_count)) return false;
  if (m.chunk_size < 1024 || (m.chunk_size & (m.chunk_size - 1)) != 0) return false;
  auto root = core::root_from_cvs(cvs);
  if (!root) return false;
  return core::constant_time_equal(*root, m.root_hash);
}

asio::awaitable<std::expected<ChunkValues, std::string>> check_cv_layer_frame(const transport::ControlFrame& frame,
                                                                              ControlWriter& writer,
                                                                              const FileManifest& manifest) {
  if (frame.kind == static_cast<std::uint8_t>(MessageKind::ProtoError))
    co_return std::unexpected(peer_error_text(body_text(frame.body)));
  if (frame.kind != static_cast<std::uint8_t>(MessageKind::ChunkVerify)) {
    co_await send_proto_error(writer, "bad_frame", "expected cv layer");
    co_return std::unexpected(std::string("expected CvLayer frame after a cv_layer Hello"));
  }
  auto layer = cv_layer_from_bytes(frame.body);
  if (!layer) {
    co_await send_proto_error(writer, "bad_manifest", "malformed cv layer");
    co_return std::unexpected(layer.error());
  }
  if (!cv_layer_matches(layer->cvs, manifest)) {
    co_await send_proto_error(writer, "bad_manifest", "cv layer does not match manifest root");
    co_return std::unexpected(std::string("cv layer failed root authentication"));
  }
  co_return std::make_shared<const std::vector<core::Hash32>>(std::move(layer->cvs));
}

}  // namespace nilvo::agent
