#include "transport/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "transport/tests/tls_test_support.hpp"

namespace nilvo::transport {
namespace {

using testing::run_coro;
using Bytes = std::vector<std::uint8_t>;

// A byte stream over memory: reads hand out at most `chunk` bytes per call and count the calls;
// writes append, or accept zero bytes / fail when told to.
struct MemStream {
  Bytes in;
  std::size_t pos = 0;
  std::size_t chunk = 3;
  std::size_t reads = 0;
  Bytes out;
  bool accept_zero = false;
  std::optional<IoError> read_error;

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    ++reads;
    if (read_error) co_return std::unexpected(*read_error);
    const std::size_t n = std::min({buf.size(), chunk, in.size() - pos});
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
    pos += n;
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) {
    if (accept_zero) co_return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(buf.size(), 7);  // partial writes
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
};

Bytes uvarint(std::uint64_t v) {
  std::array<std::uint8_t, kMaxUvarintLen> buf{};
  const auto n = encode_uvarint(v, buf);
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes ctrl_header(std::uint8_t kind, std::uint32_t len) {
  return {kind, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

TEST(Uvarint, ShortestFormIsWritten) {
  EXPECT_EQ(uvarint(0), (Bytes{0x00}));
  EXPECT_EQ(uvarint(127), (Bytes{0x7F}));
  EXPECT_EQ(uvarint(128), (Bytes{0x80, 0x01}));
  EXPECT_EQ(uvarint(300), (Bytes{0xAC, 0x02}));
  Bytes max(9, 0xFF);
  max.push_back(0x01);
  EXPECT_EQ(uvarint(UINT64_MAX), max);
}

TEST(Uvarint, ReaderTable) {
  struct Case {
    Bytes in;
    std::optional<std::uint64_t> value;
    const char* error;
    IoErrorKind kind;
  };
  Bytes nine_ff(9, 0xFF);
  auto with = [](Bytes b, std::uint8_t last) {
    b.push_back(last);
    return b;
  };
  const std::vector<Case> cases = {
      {{0x00}, 0, nullptr, {}},
      {{0x80, 0x00}, 0, nullptr, {}},
      {{0xAC, 0x02}, 300, nullptr, {}},
      {with(nine_ff, 0x01), UINT64_MAX, nullptr, {}},
      {with(nine_ff, 0x02), std::nullopt, "uvarint overflows u64", IoErrorKind::Other},
      {with(nine_ff, 0xFF), std::nullopt, "uvarint too long", IoErrorKind::Other},
      {{}, std::nullopt, "early eof", IoErrorKind::UnexpectedEof},
      {{0x80}, std::nullopt, "early eof", IoErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    MemStream s;
    s.in = c.in;
    if (c.value || c.kind != IoErrorKind::UnexpectedEof) s.in.push_back(0x55);  // never read
    auto r = run_coro(read_uvarint(s));
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(*r, *c.value);
      EXPECT_EQ(s.pos, c.in.size());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(r.error().kind, c.kind);
      if (c.in.size() == 10) {
        EXPECT_EQ(s.reads, 10u);  // no eleventh read
      }
    }
  }
}

TEST(ControlFrame, RoundTripsIncludingEmptyAndLargestBody) {
  for (std::size_t size : {std::size_t{0}, std::size_t{2}, std::size_t{kMaxCtrlBody}}) {
    Bytes body(size, 0xA5);
    if (size == 2) body = {'{', '}'};
    MemStream s;
    auto w = run_coro(write_ctrl_frame(s, MessageKind::EmptyObject, body));
    ASSERT_TRUE(w.has_value()) << w.error().text;
    ASSERT_EQ(s.out.size(), size + 5);
    EXPECT_EQ(Bytes(s.out.begin(), s.out.begin() + 5), ctrl_header(11, static_cast<std::uint32_t>(size)));
    s.in = s.out;
    s.chunk = 1 << 20;
    auto r = run_coro(read_ctrl_frame(s));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->kind, 11);
    EXPECT_EQ(r->body, body);
  }
}

TEST(ControlFrame, WriterRefusesOversizedBodyAndWritesNothing) {
  Bytes body(kMaxCtrlBody + 1, 0);
  MemStream s;
  auto w = run_coro(write_ctrl_frame(s, 1, body));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text, "BodyTooLarge(16777217)");
  EXPECT_EQ(w.error().kind, IoErrorKind::Other);
  EXPECT_TRUE(s.out.empty());
}

TEST(ControlFrame, ReaderRefusals) {
  struct Case {
    Bytes in;
    const char* text;
    IoErrorKind kind;
  };
  Bytes full = ctrl_header(1, 4);
  full.insert(full.end(), {'a', 'b', 'c'});  // one byte short of the body
  const std::vector<Case> cases = {
      {ctrl_header(1, kMaxCtrlBody + 1), "BodyTooLarge(16777217)", IoErrorKind::Other},
      {ctrl_header(0, 1), "UnknownType(0)", IoErrorKind::Other},
      {ctrl_header(13, 1), "UnknownType(13)", IoErrorKind::Other},
      {ctrl_header(13, kMaxCtrlBody + 1), "UnknownType(13)", IoErrorKind::Other},  // kind first
      {{}, "early eof", IoErrorKind::UnexpectedEof},
      {{1}, "early eof", IoErrorKind::UnexpectedEof},
      {{1, 0, 0, 0}, "early eof", IoErrorKind::UnexpectedEof},
      {full, "early eof", IoErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    MemStream s;
    s.in = c.in;
    auto r = run_coro(read_ctrl_frame(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(r.error().kind, c.kind);
  }
}

TEST(ControlFrame, EveryKnownKindIsAccepted) {
  for (int kind = 1; kind <= 12; ++kind) {
    MemStream s;
    s.in = ctrl_header(static_cast<std::uint8_t>(kind), 0);
    auto r = run_coro(read_ctrl_frame(s));
    ASSERT_TRUE(r.has_value()) << kind;
    EXPECT_EQ(r->kind, kind);
    EXPECT_TRUE(r->body.empty());
  }
}

TEST(ChunkFrame, PlainAndCodedRoundTrip) {
  ChunkValue value{};
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i);
  const Bytes payload(300, 0x42);

  MemStream s;
  ASSERT_TRUE(run_coro(write_chunk_frame(s, 0x0102030405060708ull, value, payload)).has_value());
  ASSERT_TRUE(run_coro(write_coded_chunk_frame(s, 7, true, value, payload)).has_value());
  ASSERT_TRUE(run_coro(write_coded_chunk_frame(s, 8, false, value, Bytes{})).has_value());
  // Plain header: LEB128(300) = AC 02, index, value.
  EXPECT_EQ(s.out[0], 0xAC);
  EXPECT_EQ(s.out[1], 0x02);
  EXPECT_EQ(s.out[2], 0x01);
  EXPECT_EQ(s.out[9], 0x08);
  EXPECT_EQ(s.out.size(), 2 + 40 + 300 + (2 + 41 + 300) + (1 + 41));

  s.in = s.out;
  auto a = run_coro(read_chunk_frame(s, ChunkLayout::Plain, 300));
  ASSERT_TRUE(a.has_value()) << a.error().text;
  EXPECT_EQ(a->index, 0x0102030405060708ull);
  EXPECT_FALSE(a->compressed);
  EXPECT_EQ(a->value, value);
  EXPECT_EQ(a->payload, payload);
  auto b = run_coro(read_chunk_frame(s, ChunkLayout::Coded, 300));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->index, 7u);
  EXPECT_TRUE(b->compressed);
  EXPECT_EQ(b->payload, payload);
  auto c = run_coro(read_chunk_frame(s, ChunkLayout::Coded, 300));
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->compressed);
  EXPECT_TRUE(c->payload.empty());
  EXPECT_EQ(s.pos, s.in.size());
}

TEST(ChunkFrame, LimitIsCheckedBeforeAnythingElseIsRead) {
  const ChunkValue value{};
  for (auto layout : {ChunkLayout::Plain, ChunkLayout::Coded}) {
    MemStream s;
    const Bytes payload(301, 1);
    if (layout == ChunkLayout::Plain)
      ASSERT_TRUE(run_coro(write_chunk_frame(s, 0, value, payload)).has_value());
    else
      ASSERT_TRUE(run_coro(write_coded_chunk_frame(s, 0, false, value, payload)).has_value());
    s.in = s.out;
    auto r = run_coro(read_chunk_frame(s, layout, 300));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, layout == ChunkLayout::Plain
                                  ? "bad_frame: payload length exceeds chunk size"
                                  : "bad_frame: wire length exceeds chunk size");
    EXPECT_EQ(s.pos, 2u);  // only the LEB128 length was consumed
  }
  // A length far beyond the limit never leads to an allocation of that size.
  MemStream huge;
  huge.in = uvarint(UINT64_MAX);
  auto r = run_coro(read_chunk_frame(huge, ChunkLayout::Plain, 1 << 20));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "bad_frame: payload length exceeds chunk size");
}

TEST(ChunkFrame, NonZeroFlagReadsAsCompressedAndTruncationIsEarlyEof) {
  Bytes frame = uvarint(1);
  frame.insert(frame.end(), 8, 0);
  frame.push_back(2);  // flag 2
  frame.insert(frame.end(), 32, 9);
  frame.push_back(0x77);
  MemStream s;
  s.in = frame;
  auto r = run_coro(read_chunk_frame(s, ChunkLayout::Coded, 1));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->compressed);
  EXPECT_EQ(r->payload, Bytes{0x77});

  for (std::size_t cut : {std::size_t{1}, std::size_t{20}, frame.size() - 1}) {
    MemStream t;
    t.in.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
    auto e = run_coro(read_chunk_frame(t, ChunkLayout::Coded, 1));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text, "early eof");
  }
}

TEST(Framing, WriteZeroAndStreamErrorsPassThrough) {
  MemStream zero;
  zero.accept_zero = true;
  auto w = run_coro(write_ctrl_frame(zero, 1, Bytes{'{', '}'}));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, IoErrorKind::WriteZero);
  EXPECT_EQ(w.error().text, "write zero");
  auto wc = run_coro(write_chunk_frame(zero, 0, ChunkValue{}, Bytes{1}));
  ASSERT_FALSE(wc.has_value());
  EXPECT_EQ(wc.error().text, "write zero");

  MemStream failing;
  failing.read_error = IoError::from_errno(ECONNRESET);
  auto r = run_coro(read_ctrl_frame(failing));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::Os);
  EXPECT_EQ(r.error().code, std::error_code(ECONNRESET, std::system_category()));
}

TEST(Framing, WorksOverAsioSockets) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  const Bytes body = {'{', '"', 'x', '"', ':', '1', '}'};
  auto r = run_coro(io, [&]() -> asio::awaitable<IoResult<ControlFrame>> {
    if (auto ok = co_await write_ctrl_frame(a, MessageKind::Hello, body); !ok)
      co_return std::unexpected(ok.error());
    a.close();
    auto f = co_await read_ctrl_frame(b);
    auto eof = co_await read_ctrl_frame(b);  // the peer closed: early eof
    EXPECT_FALSE(eof.has_value());
    if (!eof) {
      EXPECT_EQ(eof.error().text, "early eof");
    }
    co_return f;
  }());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->kind, 1);
  EXPECT_EQ(r->body, body);
}

TEST(FrameErrorText, HasNoSpaceBeforeTheNumber) {
  EXPECT_EQ((FrameError{FrameError::Kind::BodyTooLarge, 16777217}.text()), "BodyTooLarge(16777217)");
  EXPECT_EQ((FrameError{FrameError::Kind::UnknownType, 13}.text()), "UnknownType(13)");
}

}  // namespace
}  // namespace nilvo::transport
