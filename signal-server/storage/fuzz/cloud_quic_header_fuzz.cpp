// The storage QUIC endpoint's stream header frame as any client may send it: the 4-byte length
// and the JSON `StreamHeader`. A length outside 1..65536 is refused; every JSON failure carries
// the "header json: " prefix, and a header that parses reads back the same from its members.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "signal-server/storage/cloud_quic.hpp"

using namespace nilvo::signal_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::array<std::uint8_t, 4> len_bytes{data[0], data[1], data[2], data[3]};
  const auto len = stream_header_length(len_bytes);
  const std::uint32_t raw = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                            (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
  if (len.has_value() != (raw >= 1 && raw <= 65536)) std::abort();
  if (!len && len.error() != "bad header length") std::abort();
  const std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);
  const auto header = parse_stream_header(body);
  if (!header) {
    if (!header.error().starts_with("header json: ")) std::abort();
    return 0;
  }
  // The members it read, written again, read back the same.
  nlohmann::json again = nlohmann::json::object();
  if (header->op) again["op"] = *header->op;
  if (header->secs) again["secs"] = *header->secs;
  if (header->token) again["token"] = *header->token;
  if (header->path) again["path"] = *header->path;
  if (header->size) again["size"] = *header->size;
  std::string text;
  try {
    text = again.dump();
  } catch (const nlohmann::json::exception&) {
    return 0;  // text members that are not UTF-8 are carried as bytes; they do not write back
  }
  const auto back = parse_stream_header(text);
  if (!back || back->op != header->op || back->secs != header->secs || back->token != header->token ||
      back->path != header->path || back->size != header->size)
    std::abort();
  return 0;
}
