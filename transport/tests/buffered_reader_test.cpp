#include "transport/buffered_reader.hpp"

#include "transport/frame.hpp"
#include "transport/tests/tls_test_support.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nilvo::transport {
namespace {

using testing::run_coro;
using Bytes = std::vector<std::uint8_t>;

struct End {};  // the end of the stream

// A stream that hands out what it was given in the pieces it was given (a read takes at most
// one piece, or what is left of it), then the end or an error; it counts its reads and the
// sizes it was asked for.
class ScriptedReader final : public LinkReader {
 public:
  using Piece = std::variant<Bytes, End, IoError>;
  explicit ScriptedReader(std::vector<Piece> pieces) : pieces_(pieces.begin(), pieces.end()) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    asked.push_back(buf.size());
    if (pieces_.empty()) co_return std::size_t{0};
    auto& front = pieces_.front();
    if (std::holds_alternative<End>(front)) co_return std::size_t{0};
    if (auto* e = std::get_if<IoError>(&front)) co_return std::unexpected(*e);
    auto& bytes = std::get<Bytes>(front);
    const std::size_t n = std::min(buf.size(), bytes.size());
    std::copy_n(bytes.begin(), n, buf.begin());
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (bytes.empty()) pieces_.pop_front();
    co_return n;
  }

  std::vector<std::size_t> asked;

 private:
  std::deque<Piece> pieces_;
};

Bytes frame_bytes(std::uint8_t kind, const std::string& body) {
  auto f = encode_ctrl_frame(kind, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return f ? *f : Bytes{};
}

Bytes pattern(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// Control frames arriving together are read with one read of the stream, and frames cut into
// pieces of every size are still read whole and in order.
TEST(BufferedReader, ReadsControlFramesWholeWhateverThePiecesAndOnceWhenTheyCameTogether) {
  const std::vector<std::string> bodies = {"{\"index\":0}", "", std::string(3000, 'x'), "{\"ok\":true}"};
  Bytes all;
  for (const auto& b : bodies) {
    auto f = frame_bytes(1, b);
    all.insert(all.end(), f.begin(), f.end());
  }
  struct Case {
    std::size_t piece;        // the stream's pieces (0: everything in one)
    std::size_t capacity;     // the reader's buffer
    std::size_t most_reads;   // reads of the stream for every frame and the end
  };
  const Case cases[] = {
      {0, BufferedReader::kDefaultCapacity, 2},  // one read for the frames, one for the end
      {1, BufferedReader::kDefaultCapacity, all.size() + 1},
      {7, 64, all.size() / 7 + 2},
      {0, 16, all.size()},
  };
  for (const auto& c : cases) {
    std::vector<ScriptedReader::Piece> pieces;
    const std::size_t step = c.piece == 0 ? all.size() : c.piece;
    for (std::size_t at = 0; at < all.size(); at += step)
      pieces.emplace_back(Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + step))));
    pieces.emplace_back(End{});
    ScriptedReader stream(std::move(pieces));
    BufferedReader reader(stream, c.capacity);
    auto got = run_coro([&]() -> asio::awaitable<std::vector<std::optional<std::string>>> {
      std::vector<std::optional<std::string>> out;
      for (std::size_t i = 0; i <= bodies.size(); ++i) {
        auto f = co_await read_ctrl_frame(reader);
        out.push_back(f ? std::optional<std::string>(std::string(f->body.begin(), f->body.end())) : std::nullopt);
      }
      co_return out;
    }());
    const std::string label = "piece " + std::to_string(c.piece) + " capacity " + std::to_string(c.capacity);
    ASSERT_EQ(got.size(), bodies.size() + 1) << label;
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], bodies[i]) << label << " frame " << i;
    EXPECT_EQ(got.back(), std::nullopt) << label << ": the end of the stream";
    EXPECT_LE(stream.asked.size(), c.most_reads) << label;
  }
}

// What a sequence of reads gets: held bytes first, a large read with nothing held straight from
// the stream (asked for its whole size), the end and an error only after the bytes before them.
TEST(BufferedReader, ServesHeldBytesBeforeTheStreamAndLargeReadsStraight) {
  constexpr std::size_t kCap = 32;
  struct Step {
    std::size_t want;              // the caller's buffer
    std::optional<Bytes> got;      // nullopt: an error
    std::optional<std::size_t> asked;  // what the stream was asked for, if it was read
  };
  struct Case {
    std::string name;
    std::vector<ScriptedReader::Piece> pieces;
    std::vector<Step> steps;
  };
  const Bytes a = pattern(40, 0);
  const Case cases[] = {
      {"small reads share one read of the stream",
       {Bytes(a.begin(), a.begin() + 10)},
       {{3, Bytes(a.begin(), a.begin() + 3), kCap}, {4, Bytes(a.begin() + 3, a.begin() + 7), std::nullopt},
        {8, Bytes(a.begin() + 7, a.begin() + 10), std::nullopt}, {8, Bytes{}, kCap}}},
      {"a large read with nothing held goes straight to the stream",
       {a},
       {{40, a, 40}, {1, Bytes{}, kCap}}},
      {"a large read takes the held bytes first, the next one goes straight",
       {a},
       {{2, Bytes(a.begin(), a.begin() + 2), kCap}, {40, Bytes(a.begin() + 2, a.begin() + 32), std::nullopt},
        {40, Bytes(a.begin() + 32, a.end()), 40}}},
      {"an error comes after the bytes before it",
       {Bytes(a.begin(), a.begin() + 5), IoError::other("reset")},
       {{2, Bytes(a.begin(), a.begin() + 2), kCap}, {8, Bytes(a.begin() + 2, a.begin() + 5), std::nullopt},
        {8, std::nullopt, kCap}}},
  };
  for (const auto& c : cases) {
    ScriptedReader stream(c.pieces);
    BufferedReader reader(stream, kCap);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      const std::size_t asked_before = stream.asked.size();
      Bytes buf(s.want);
      auto n = run_coro(reader.read(std::span<std::uint8_t>(buf)));
      const std::string label = c.name + ", read " + std::to_string(i);
      if (!s.got) {
        EXPECT_FALSE(n) << label;
      } else {
        ASSERT_TRUE(n) << label;
        buf.resize(*n);
        EXPECT_EQ(buf, *s.got) << label;
      }
      if (s.asked) {
        ASSERT_EQ(stream.asked.size(), asked_before + 1) << label;
        EXPECT_EQ(stream.asked.back(), *s.asked) << label;
      } else {
        EXPECT_EQ(stream.asked.size(), asked_before) << label << ": served from what was held";
      }
    }
  }
}

}  // namespace
}  // namespace nilvo::transport
