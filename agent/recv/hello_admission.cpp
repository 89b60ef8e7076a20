#include "agent/recv/hello_admission.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "agent/base/say.hpp"
#include "agent/sink/manifest_rules.hpp"
#include "core/env.hpp"
#include "core/proto.hpp"
#include "runtime/blocking_pool.hpp"

namespace nilvo::agent {

namespace {

HelloRefusal refuse(std::string code, std::string message, std::string error) {
  return HelloRefusal{ProtoError{std::move(code), std::move(message)}, std::move(error)};
}

bool is_power_of_two(std::int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

ChunkCodec parse_codec_name(std::string_view text) {
  auto t = core::env::trim_ascii(text);
  std::string lower(t);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "zstd") return ChunkCodec::zstd;
  if (lower == "lz4") return ChunkCodec::lz4;
  return ChunkCodec::none;
}

std::optional<FileNonce> parse_file_nonce(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 32) return std::nullopt;
  FileNonce out{};
  // Fill from the least significant digit.
  std::size_t nibble = 0;
  for (auto it = text.rbegin(); it != text.rend(); ++it, ++nibble) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*it)));
    std::uint8_t v = c <= '9' ? static_cast<std::uint8_t>(c - '0') : static_cast<std::uint8_t>(c - 'a' + 10);
    std::size_t byte = 15 - nibble / 2;
    out[byte] = static_cast<std::uint8_t>(out[byte] | (nibble % 2 ? v << 4 : v));
  }
  return out;
}

std::uint64_t admitted_stream_count(std::int64_t streams, std::int64_t chunk_size) {
  if (streams <= 0) return 1;
  constexpr std::int64_t kParallelBytes = 268435456;
  std::int64_t c = std::max<std::int64_t>(chunk_size, 1);
  std::int64_t m = c > kParallelBytes ? 1 : std::max<std::int64_t>(1, kParallelBytes / c);
  return static_cast<std::uint64_t>(std::min({streams, m, std::int64_t{32}}));
}

boost::asio::awaitable<std::optional<std::string>> filter_web_seeds(const Catalog& catalog, std::uint64_t index,
                                                                   std::size_t selected_count,
                                                                   std::optional<std::string> override_url,
                                                                   SeedResolver resolver) {
  auto candidate = web_seed_candidate(catalog.web_seeds, index, selected_count, override_url);
  if (!candidate) co_return std::nullopt;
  bool ok = false;
  try {
    auto job = [url = *candidate, resolver] { return web_seed_target_allowed(url, resolver); };
    ok = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) co_return candidate;
  // The URL may come from the peer: shown cleaned, and without its query, which may carry a
  // presigned URL's signature.
  const std::string shown = candidate->substr(0, candidate->find('?'));
  say("[receiver] ignoring web-seed URL (blocked target): " + core::sanitize_peer_text(shown, 2048));
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<HelloAdmission, HelloRefusal>> admit_hello(AdmissionInputs in) {
  const Hello& h = in.hello;
  const FileManifest& m = h.manifest;
  // 1. Protocol version.
  if (h.version != kHelloVersion)
    co_return std::unexpected(refuse("version_mismatch", "version mismatch", "protocol version mismatch"));
  // 2. Requested file.
  if (!in.current_index || *in.current_index >= in.catalog.files.size())
    co_return std::unexpected(
        refuse("bad_frame", "unrequested hello", "host shipped a file we did not request"));
  std::uint64_t index = *in.current_index;
  // 3. Same file.
  if (!manifest_matches(m, in.catalog.files[index]))
    co_return std::unexpected(refuse("bad_manifest", "hello does not match catalog",
                                     "host shipped a file that differs from the one we requested"));
  // 4. Plan limit.
  if (auto plan = hub_plan(in.hub); plan && plan->max_bytes != 0 && m.size > 0 &&
                                              static_cast<std::uint64_t>(m.size) > plan->max_bytes) {
    co_return std::unexpected(refuse(
        "bad_manifest", "file exceeds this account's plan limit",
        fmt::format("\"{}\" ({} bytes) exceeds your {} plan limit ({} bytes)", m.name, m.size, plan->plan,
                    plan->max_bytes)));
  }
  HelloAdmission adm;
  // 5. Web seed.
  adm.web_seed = co_await filter_web_seeds(in.catalog, index, in.selected_count, std::move(in.web_seed_override),
                                           in.resolver);
  // 6. Progress.
  progress_reset(in.progress);
  in.progress.total_bytes.store(static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0)));
  in.progress.total_chunks.store(static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_count, 0)));
  in.progress.current_index.store(index + 1);
  // 7-9. Streams, nonce, codec.
  adm.streams = admitted_stream_count(h.streams, m.chunk_size);
  adm.file_nonce = parse_file_nonce(h.file_nonce);
  adm.codec = parse_codec_name(h.codec);
  // 10. Chunk-verification mode.
  if (h.cv) {
    if (m.chunk_size < 1024 || !is_power_of_two(m.chunk_size) || m.chunk_count < 2 || m.chunk_count > 4194304)
      co_return std::unexpected(refuse("bad_frame", "invalid cv mode for manifest",
                                       "host requested cv mode on an incompatible manifest"));
  }
  // 11. FEC mode.
  if (h.fec) {
    if (!adm.file_nonce || !transport::quic_connection(in.link) || adm.codec != ChunkCodec::none || m.chunk_size > 4194304)
      co_return std::unexpected(refuse("bad_frame", "invalid fec mode",
                                       "host requested fec mode without its prerequisites"));
  }
  adm.cv = h.cv;
  adm.fec = h.fec;
  co_return adm;
}

}  // namespace nilvo::agent
