#include "core/code.hpp"
#include "core/word_list.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace nilvo::core {
namespace {

TEST(PairingCode, LengthAlphabetAndUniqueness) {
  std::set<std::string> seen;
  std::array<int, 32> counts{};
  for (int i = 0; i < 2000; ++i) {
    const std::string code = gen_pairing_code();
    ASSERT_EQ(code.size(), 30u);
    for (char c : code) {
      const auto pos = kPairingAlphabet.find(c);
      ASSERT_NE(pos, std::string_view::npos) << code;
      ++counts[pos];
    }
    EXPECT_TRUE(seen.insert(code).second) << "repeated code " << code;
  }
  // 60000 draws over 32 symbols: every symbol appears (expected 1875 each).
  for (int n : counts) EXPECT_GT(n, 1500);
}

TEST(PairingCode, ThreadsDrawIndependently) {
  std::vector<std::string> codes(8);
  std::vector<std::thread> threads;
  for (auto& c : codes) threads.emplace_back([&c] { c = gen_pairing_code(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), codes.size());
}

TEST(WordCode, TwelveListedWords) {
  EXPECT_EQ(kWordList.front(), "abandon");
  EXPECT_EQ(kWordList.back(), "zoo");
  const std::set<std::string_view> list(kWordList.begin(), kWordList.end());
  ASSERT_EQ(list.size(), 2048u);
  for (auto w : list) {
    EXPECT_TRUE(w.size() >= 3 && w.size() <= 8 && w.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == w.npos) << w;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = gen_word_code();
    ASSERT_TRUE(code.size() >= 47 && code.size() <= 107) << code;
    std::istringstream parts(code);
    std::string word;
    int n = 0;
    while (std::getline(parts, word, '-')) {
      EXPECT_TRUE(list.contains(word)) << code;
      ++n;
    }
    EXPECT_EQ(n, 12) << code;
    EXPECT_TRUE(seen.insert(code).second) << code;
  }
}

}  // namespace
}  // namespace nilvo::core
