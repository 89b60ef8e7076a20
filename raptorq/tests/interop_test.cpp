// Interop with an independent implementation (the npm package "raptorq", installed by
// scripts/install-deps.sh under tests/tools/raptorq): its packets decode with our decoder, our
// packets decode with its decoder, and both produce the same repair symbols.
//
// That implementation numbers repair packets by their internal symbol id (K' + repair index)
// where the standard gives ESI K + repair index; the test translates between the two.
#include "raptorq/codec.hpp"
#include "tests/testkit/ci_skip.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace nilvo::raptorq {
namespace {

namespace fs = std::filesystem;
constexpr std::uint16_t kT = 1024;

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = NILVO_RAPTORQ_TOOL_DIR;
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
      NILVO_SKIP_UNLESS_CI() << "node is not installed; run scripts/install-deps.sh for the RaptorQ interop tests";
    }
    if (!fs::exists(tool_ / "node_modules" / "raptorq" / "raptorq_bg.wasm")) {
      NILVO_SKIP_UNLESS_CI() << "npm package raptorq missing under " << tool_.string()
                   << "; run scripts/install-deps.sh for the RaptorQ interop tests";
    }
    char tmpl[] = "/tmp/nilvo-raptorq-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  int node(const std::string& args) {
    const std::string cmd = "node '" + (tool_ / "interop.mjs").string() + "' " + args;
    return std::system(cmd.c_str());
  }
  static void write(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<std::uint8_t> read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  fs::path tool_;
  fs::path dir_;
};

// Their packet for our packet: repair ESIs move up by K' - K.
std::vector<std::uint8_t> to_theirs(EncodingPacket p, std::uint32_t k) {
  if (p.esi >= k) p.esi += block_params(k)->k_prime - k;
  return p.serialize();
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

const std::size_t kSizes[] = {1, 1000, 5000, 100 * 1024 + 7, 300 * 1024, 512 * 1024};

TEST_F(Interop, TheirPacketsDecodeHereAndMatchOurRepairSymbols) {
  for (std::size_t f : kSizes) {
    SCOPED_TRACE(f);
    auto data = random_bytes(f, static_cast<std::uint32_t>(f));
    const std::uint32_t k = static_cast<std::uint32_t>((f + kT - 1) / kT);
    const std::uint32_t repairs = k / 10 + 3;
    write(dir_ / "in.bin", data);
    ASSERT_EQ(node("encode '" + (dir_ / "in.bin").string() + "' 1024 " + std::to_string(repairs) + " '" +
                   (dir_ / "pk.bin").string() + "'"),
              0);
    auto bytes = read(dir_ / "pk.bin");
    ASSERT_EQ(bytes.size(), (k + repairs) * (4u + kT));

    Oti oti{f, kT, 1, 8};
    auto enc = Encoder::create(data, oti);
    ASSERT_TRUE(enc);
    auto ours = enc->packets(repairs);
    ASSERT_EQ(ours.size(), k + repairs);
    auto dec = Decoder::create(oti);
    std::mt19937 rng(static_cast<std::uint32_t>(f) + 1);
    std::uint32_t dropped = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      std::span<const std::uint8_t> rec(bytes.data() + i * (4 + kT), 4 + kT);
      ASSERT_EQ(to_theirs(ours[i], k), std::vector<std::uint8_t>(rec.begin(), rec.end())) << "packet " << i;
      // Lose up to repairs - 2 source packets.
      if (i < k && dropped + 2 < repairs && rng() % 3 == 0) {
        ++dropped;
        continue;
      }
      auto packet = *EncodingPacket::parse(rec);
      if (packet.esi >= k) packet.esi -= block_params(k)->k_prime - k;
      dec->add(packet);
    }
    ASSERT_TRUE(dec->complete());
    EXPECT_EQ(*dec->object(), data);
  }
}

TEST_F(Interop, OurPacketsDecodeThere) {
  for (std::size_t f : kSizes) {
    SCOPED_TRACE(f);
    auto data = random_bytes(f, static_cast<std::uint32_t>(f) + 77);
    auto enc = Encoder::create(data, Oti{f, kT, 1, 8});
    ASSERT_TRUE(enc);
    const std::uint32_t k = enc->blocks()[0].k;
    auto packets = enc->packets(k / 10 + 3);
    std::vector<std::uint8_t> wire;
    // Every third source packet is lost (at most the repairs less two).
    std::uint32_t dropped = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (i < k && i % 3 == 0 && dropped + 2 < k / 10 + 3) {
        ++dropped;
        continue;
      }
      auto b = to_theirs(packets[i], k);
      wire.insert(wire.end(), b.begin(), b.end());
    }
    write(dir_ / "pk.bin", wire);
    ASSERT_EQ(node("decode '" + (dir_ / "pk.bin").string() + "' 1024 " + std::to_string(f) + " '" +
                   (dir_ / "out.bin").string() + "'"),
              0);
    EXPECT_EQ(read(dir_ / "out.bin"), data);
  }
}

}  // namespace
}  // namespace nilvo::raptorq
