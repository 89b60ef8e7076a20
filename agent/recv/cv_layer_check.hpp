#pragma once
// The receiver's check of a file's chunk-verification layer (the CvLayer frame that follows a
// Hello announcing one): decode it and accept it only when its chaining values merge to the
// manifest's root hash. The accepted list lets every chunk, also one pulled from a web seed or
// a local copy, be authenticated on its own.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "agent/control/control_writer.hpp"
#include "agent/control/messages.hpp"
#include "agent/sink/chunk_commit.hpp"  // ChunkValues
#include "transport/frame.hpp"

namespace nilvo::agent {

// True when `cvs` fits the manifest (2..2^22 values, one per chunk, power-of-two chunk size of
// at least 1024) and merges to its root hash (constant-time comparison).
bool cv_layer_matches(const std::vector<core::Hash32>& cvs, const FileManifest& manifest);

// Checks the frame the session driver read after the Hello (its own reader has the control
// stream, and a layer that came while the file before ran waits among its held frames). Errors (with the ProtoError written
// first): "expected CvLayer frame after a cv_layer Hello" (bad_frame / expected cv layer), the
// decoder's "cv layer: short header" / "cv layer: body length mismatch" (bad_manifest /
// malformed cv layer), "cv layer failed root authentication" (bad_manifest / cv layer does not
// match manifest root). A ProtoError frame from the peer gives its text; nothing is sent.
boost::asio::awaitable<std::expected<ChunkValues, std::string>> check_cv_layer_frame(
    const transport::ControlFrame& frame, ControlWriter& writer, const FileManifest& manifest);

}  // namespace nilvo::agent
