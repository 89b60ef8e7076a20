// Control and chunk frames from a peer's stream. The input picks the framing (control, plain
// or coded chunks), the chunk limit and how many bytes each read hands out; the rest is the
// stream. Frames are read until the first error, which must be one of the framing's own
// texts. Every frame read is written again with the stream writers (partial writes) and read
// back to the same frame.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/fuzz/fuzz_check.hpp"
#include "transport/frame.hpp"

namespace {

using nilvo::fuzz::check;

using namespace nilvo::transport;
using Bytes = std::vector<std::uint8_t>;

// A byte stream over memory; reads hand out at most `chunk` bytes, writes accept at most
// `chunk` bytes.
struct MemStream {
  Bytes bytes;
  std::size_t pos = 0;
  std::size_t chunk = 1;

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min({buf.size(), chunk, bytes.size() - pos});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
    pos += n;
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) {
    const std::size_t n = std::min(buf.size(), chunk);
    bytes.insert(bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
};

bool framing_text(const IoError& e, ChunkLayout layout) {
  if (e.kind == IoErrorKind::UnexpectedEof) return e.text == "early eof";
  if (e.kind != IoErrorKind::Other) return false;
  const std::string& t = e.text;
  return t.starts_with("BodyTooLarge(") || t.starts_with("UnknownType(") ||
         t == "uvarint too long" || t == "uvarint overflows u64" ||
         t == chunk_too_long_error(layout).text;
}

bool same(const ChunkFrame& a, const ChunkFrame& b) {
  return a.index == b.index && a.compressed == b.compressed && a.value == b.value &&
         a.payload == b.payload;
}

asio::awaitable<void> control_frames(MemStream& in, std::size_t write_chunk) {
  for (int i = 0; i < 64; ++i) {
    const std::size_t start = in.pos;
    auto frame = co_await read_ctrl_frame(in);
    if (!frame) {
      check(framing_text(frame.error(), ChunkLayout::Plain));
      co_return;
    }
    check(frame->kind >= 1 && frame->kind <= 12 && frame->body.size() <= kMaxCtrlBody);
    // The frame is exactly the bytes it was read from.
    auto encoded = encode_ctrl_frame(frame->kind, frame->body);
    check(encoded && encoded->size() == in.pos - start &&
          std::equal(encoded->begin(), encoded->end(), in.bytes.begin() + static_cast<std::ptrdiff_t>(start)));
    MemStream out;
    out.chunk = write_chunk;
    check((co_await write_ctrl_frame(out, frame->kind, frame->body)).has_value());
    check(out.bytes == *encoded);
    auto again = co_await read_ctrl_frame(out);
    check(again && again->kind == frame->kind && again->body == frame->body && out.pos == out.bytes.size());
  }
}

asio::awaitable<void> chunk_frames(MemStream& in, ChunkLayout layout, std::uint64_t limit,
                                   std::size_t write_chunk) {
  for (int i = 0; i < 64; ++i) {
    auto frame = co_await read_chunk_frame(in, layout, limit);
    if (!frame) {
      check(framing_text(frame.error(), layout));
      co_return;
    }
    check(frame->payload.size() <= limit);
    if (layout == ChunkLayout::Plain) check(!frame->compressed);
    MemStream out;
    out.chunk = write_chunk;
    auto written = layout == ChunkLayout::Plain
                       ? co_await write_chunk_frame(out, frame->index, frame->value, frame->payload)
                       : co_await write_coded_chunk_frame(out, frame->index, frame->compressed,
                                                          frame->value, frame->payload);
    check(written.has_value());
    auto header = encode_chunk_header(layout, frame->payload.size(), frame->index,
                                      frame->compressed, frame->value);
    check(std::equal(header.view().begin(), header.view().end(), out.bytes.begin()));
    auto again = co_await read_chunk_frame(out, layout, frame->payload.size());
    check(again && same(*again, *frame) && out.pos == out.bytes.size());
  }
}

void run(asio::awaitable<void> task) {
  static asio::io_context io;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    if (e) std::abort();
    done = true;
  });
  io.restart();
  io.run();
  check(done);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint8_t mode = in.ConsumeIntegral<std::uint8_t>() % 3;
  const auto read_chunk = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  const auto write_chunk = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  const auto limit = in.ConsumeIntegralInRange<std::uint64_t>(0, 1 << 16);
  MemStream stream;
  stream.chunk = read_chunk;
  stream.bytes = in.ConsumeRemainingBytes<std::uint8_t>();
  if (mode == 0) run(control_frames(stream, write_chunk));
  else run(chunk_frames(stream, mode == 1 ? ChunkLayout::Plain : ChunkLayout::Coded, limit, write_chunk));
  return 0;
}
