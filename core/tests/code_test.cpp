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

TEST(RoomCodeRule, EachStrictnessRefusesInItsOrder) {
  using F = RoomCodeFault;
  using R = std::optional<RoomCodeFault>;
  const std::string ok26(26, 'a');
  struct Case {
    std::string code;
    R minimum;
    R strict;
  } cases[] = {
      {ok26, std::nullopt, std::nullopt},
      {std::string(25, 'a'), F::TooShort, F::TooShort},
      {"", F::TooShort, F::TooShort},
      {"t#", F::TagToken, F::TooShort},                      // a short token: the command line names it
      {"t#" + std::string(40, 'x'), F::TagToken, F::BadCharacter},
      {"T#" + std::string(30, 'x'), std::nullopt, F::BadCharacter},
      {std::string(120, 'Z'), std::nullopt, std::nullopt},
      {std::string(121, 'Z'), std::nullopt, F::TooLong},
      {std::string(121, '.'), std::nullopt, F::TooLong},       // length before the alphabet
      {"A-b_9" + std::string(21, '0'), std::nullopt, std::nullopt},
      {ok26 + " ", std::nullopt, F::BadCharacter},
      {ok26 + "\xC3\xA9", std::nullopt, F::BadCharacter},
      {std::string(13, '\xC3') + std::string(13, '\xA9'), std::nullopt, F::BadCharacter},  // bytes, not characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_room_code(c.code, RoomCodeRule::Minimum), c.minimum) << c.code;
    EXPECT_EQ(check_room_code(c.code, RoomCodeRule::Strict), c.strict) << c.code;
  }
  // The codes made here pass both.
  for (const std::string& made : {gen_pairing_code(), gen_word_code()}) {
    EXPECT_EQ(check_room_code(made, RoomCodeRule::Minimum), std::nullopt) << made;
    EXPECT_EQ(check_room_code(made, RoomCodeRule::Strict), std::nullopt) << made;
  }
}

}  // namespace
}  // namespace nilvo::core
