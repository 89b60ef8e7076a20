// The frame encoder of /api/events on events built from arbitrary bytes (texts with any bytes,
// any numbers): every frame must be valid UTF-8 JSON that reads back as an object whose first
// member is "kind", so a browser never drops the socket over one frame.
#include "webd/shell/events.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Bytes {
  std::string_view in;
  std::string text() {
    const std::size_t n = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % 24;
    if (!in.empty()) in.remove_prefix(1);
    std::string out(in.substr(0, n));
    in.remove_prefix(out.size());
    return out;
  }
  template <class T>
  T number() {
    T v{};
    const std::size_t n = std::min(sizeof(T), in.size());
    std::memcpy(&v, in.data(), n);
    in.remove_prefix(n);
    return v;
  }
  bool flag() { return number<std::uint8_t>() & 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes b{std::string_view(reinterpret_cast<const char*>(data), size)};
  nilvo::webd::WsEvent event;
  if (b.flag()) {
    nilvo::webd::ProgressEvent e;
    e.transfer_id = b.text();
    e.state = b.text();
    e.file_name = b.text();
    e.total_bytes = b.number<std::int64_t>();
    e.bytes_per_sec = b.number<double>();
    e.sas = b.text();
    e.ipv6 = b.flag();
    if (b.flag()) e.bottleneck = b.text();
    e.files.push_back({b.number<std::uint64_t>(), b.text(), b.number<std::int64_t>(), b.text(), b.flag(), 0, b.text(),
                       b.number<std::int64_t>(), b.number<double>()});
    e.receivers.push_back({b.text(), b.text(), b.flag(), b.number<double>(), b.number<double>()});
    e.notices.push_back(b.text());
    event = e;
  } else {
    nilvo::webd::WsTagEvent e;
    e.event = b.text();
    e.from = b.text();
    e.body = b.text();
    e.files.push_back({b.text(), b.number<std::uint64_t>()});
    e.ts = b.number<std::int64_t>();
    if (b.flag()) e.up = b.flag();
    e.caps.push_back(b.text());
    event = e;
  }
  const std::string frame = nilvo::webd::encode_ws_event(event);
  auto parsed = nlohmann::json::parse(frame, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !frame.starts_with("{\"kind\":")) std::abort();
  return 0;
}
