/*
 * Checks room codes from both ends: those the program makes and those a person types. The
 * generators are sampled many times for length, alphabet and repeats, check_room_code is tried at
 * both strictness levels, and normalize_room_code on typed variants. The parts meet at the end of
 * the last two tests, where fresh output of both generators has to pass both rules and come back
 * from normalization unchanged. A change to the length or alphabet of made codes therefore has to
 * agree across all three.
 */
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

// The lower bound leaves wide room for chance: the average of 1875 per symbol has a standard
// deviation of about 43, so 1500 lies more than eight deviations below it. A fair generator will
// hardly ever trip it, while a symbol drawn a quarter too rarely (about 1406 times) does.
TEST(PairingCode, LengthAlphabetAndUniqueness) {
  std::set<std::string> seen;
  // One slot per symbol, indexed by its position in kPairingAlphabet, so a longer alphabet needs a
  // larger array.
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
  // Sized before any thread starts, so the captured references stay valid and each thread writes
  // its own element. No lock is needed because the strings are read after all the joins.
  std::vector<std::string> codes(8);
  std::vector<std::thread> threads;
  for (auto& c : codes) threads.emplace_back([&c] { c = gen_pairing_code(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), codes.size());
}

TEST(WordCode, TwelveListedWords) {
  EXPECT_EQ(kWordList.front(), "abandon");
  EXPECT_EQ(kWordList.back(), "zoo");
  // A set drops duplicates, so the size check below counts distinct words.
  const std::set<std::string_view> list(kWordList.begin(), kWordList.end());
  ASSERT_EQ(list.size(), 2048u);
  for (auto w : list) {
    EXPECT_TRUE(w.size() >= 3 && w.size() <= 8 && w.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == w.npos) << w;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = gen_word_code();
    // Twelve words of 3 to 8 letters and 11 hyphens: 12 * 3 + 11 = 47 at least, 12 * 8 + 11 = 107
    // at most.
    ASSERT_TRUE(code.size() >= 47 && code.size() <= 107) << code;
    std::istringstream parts(code);
    std::string word;
    int n = 0;
    // A doubled hyphen would yield an empty word, which is not in the list and so fails.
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
  // Minimum looks for the "t#" prefix before the length, so a bare "t#" is a TagToken there but
  // TooShort under Strict. The prefix is case-sensitive: "T#" plus 30 letters passes Minimum, and
  // Strict refuses it for the '#'. Minimum lets odd characters and 121 bytes through, while Strict
  // takes lengths from 26 to 120 bytes.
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

// A code as typed meets the code as made: word codes with blanks or in capitals, pairing codes
// in small letters or in groups; a code of the user's own stays as typed; twelve spaced words of
// which one is no listed word are named.
TEST(RoomCodeInput, TypedCodesTakeTheFormOfTheMadeOnes) {
  const std::string words = "abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access-accident";
  const std::string pairing = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
  // Small letters are raised only when the text fits a made form: 26 or 30 base32 symbols, blanks
  // dropped, become capitals, while 28 symbols, or 30 with an 8 or 9 among them, stay as typed.
  // When a spaced word is not listed, the code keeps its blanks and `unknown` holds that word.
  struct Case {
    std::string typed;
    std::string code;
    std::optional<std::string> unknown;
  } cases[] = {
      {words, words, std::nullopt},
      {"  abandon ability able about above absent absorb abstract absurd abuse access accident \n", words, std::nullopt},
      {"ABANDON-Ability-able - about above\tabsent absorb abstract absurd abuse access accident", words, std::nullopt},
      {"abandon abilty able about above absent absorb abstract absurd abuse access accident", "abandon abilty able about above absent absorb abstract absurd abuse access accident", std::string("abilty")},
      // hyphens only: a code of the user's own, as typed
      {"my-very-own-code-of-twelve-parts-that-is-not-made-here-ok", "my-very-own-code-of-twelve-parts-that-is-not-made-here-ok", std::nullopt},
      {"abcdefghijklmnopqrstuvwxyz2345", pairing, std::nullopt},
      {" ABCDE fghij KLMNO pqrst UVWXY z2345 ", pairing, std::nullopt},
      {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", std::nullopt},  // as a page makes one alone
      {"abcdefghijklmnopqrstuvwxyz23", "abcdefghijklmnopqrstuvwxyz23", std::nullopt},  // 28: no pairing code
      {"abcdefghijklmnopqrstuvwxyz2389", "abcdefghijklmnopqrstuvwxyz2389", std::nullopt},  // 8, 9: no base32
      {"Mixed_Case-Code-0123456789abcdef", "Mixed_Case-Code-0123456789abcdef", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = normalize_room_code(c.typed);
    EXPECT_EQ(got.code, c.code) << c.typed;
    EXPECT_EQ(got.unknown_word, c.unknown) << c.typed;
  }
  // Normalizing has to leave a made code alone, or the side that made it and the side that typed
  // it would end up with different codes.
  for (const std::string& made : {gen_pairing_code(), gen_word_code()}) EXPECT_EQ(normalize_room_code(made).code, made);
}

}  // namespace
}  // namespace nilvo::core
