// The settings record's word sets: each word names its index's value and back, exactly.
#include "settings/setting_words.hpp"

#include <gtest/gtest.h>

namespace nilvo::settings {
namespace {

// The enumerators' numeric values must run from 0 in the order of the words. ASSERT_TRUE comes
// first because reading an empty optional is undefined; a failure there leaves this helper, and
// the test goes on with the next set.
template <class E, std::size_t N>
void expect_round_trip(const std::array<std::string_view, N>& words, std::optional<E> (*from)(std::string_view)) {
  for (std::size_t i = 0; i < N; ++i) {
    const auto v = from(words[i]);
    ASSERT_TRUE(v) << words[i];
    EXPECT_EQ(static_cast<std::size_t>(*v), i) << words[i];
    EXPECT_EQ(word_of(*v), words[i]);
  }
}

TEST(SettingWords, EachWordNamesItsIndexAndNothingElseMatches) {
  EXPECT_EQ(kCipherWords, (std::array<std::string_view, 4>{"auto", "aes128", "aes256", "chacha20"}));
  EXPECT_EQ(kHttpModeWords, (std::array<std::string_view, 3>{"auto", "h2-adaptive", "http1"}));
  EXPECT_EQ(kSecurityProfileWords, (std::array<std::string_view, 3>{"simple", "standard", "paranoid"}));
  // The unary plus turns the captureless lambda into the plain function pointer the helper takes;
  // N is deduced from the array.
  expect_round_trip<Cipher>(kCipherWords, +[](std::string_view w) { return cipher_from_word(w); });
  expect_round_trip<HttpMode>(kHttpModeWords, +[](std::string_view w) { return http_mode_from_word(w); });
  expect_round_trip<SecurityProfile>(kSecurityProfileWords,
                                     +[](std::string_view w) { return security_profile_from_word(w); });
  // Near misses by letter case, leading space, prefix ("chacha" for "chacha20") and emptiness show
  // that nothing is folded, trimmed or completed.
  for (std::string_view near : {"AES128", " auto", "h2", "", "chacha"}) {
    EXPECT_FALSE(cipher_from_word(near)) << near;
    EXPECT_FALSE(http_mode_from_word(near)) << near;
    EXPECT_FALSE(security_profile_from_word(near)) << near;
  }
}

}  // namespace
}  // namespace nilvo::settings
