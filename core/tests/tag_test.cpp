#include "core/tag.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nilvo::core {
namespace {

struct Case {
  std::string text;
  std::string result;  // canonical tag, or the error text
  bool ok;
};

TEST(ValidateTag, Table) {
  const Case cases[] = {
      {"@Sample_01", "sample_01", true},
      {"sample", "sample", true},
      {"Sample", "sample", true},
      {"SAMPLE", "sample", true},
      {"abc", "abc", true},
      {std::string(32, 'a'), std::string(32, 'a'), true},
      {"", "empty", false},
      {"@", "empty", false},
      {"@@abc", "invalid character", false},
      {"ab", "too short", false},
      {"@ab", "too short", false},
      {"1abc", "must start with a letter", false},
      {"_abc", "must start with a letter", false},
      {"1a", "too short", false},
      {std::string(33, 'a'), "too long", false},
      {"a-b-c", "invalid character", false},
      {"a.b", "invalid character", false},
      {"ab c", "invalid character", false},
      {"caf\xc3\xa9", "invalid character", false},
      {"ab!", "invalid character", false},
      {"a@bc", "invalid character", false},
      {"1" + std::string(40, 'a') + "!", "invalid character", false},
  };
  for (const auto& c : cases) {
    const auto r = validate_tag(c.text);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.result) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.result) << c.text;
    }
  }
}

TEST(ReservedTag, CaseInsensitiveWholeName) {
  for (const char* yes : {"Admin", "NILVO", "bot", "nilvotag", "moderator", "ME", "AnonYmous"}) {
    EXPECT_TRUE(is_reserved_tag(yes)) << yes;
  }
  for (const char* no : {"admins", "bots", "", "adm", "nilvo_", "@admin"}) {
    EXPECT_FALSE(is_reserved_tag(no)) << no;
  }
}

TEST(TagWithSuffix, CutsAndTrimsUnderscores) {
  // The long texts are built with append: GCC 12 at -O2 takes operator+ on them for a copy out
  // of the short-string buffer (-Warray-bounds).
  // 30-character base whose 28th character is "_".
  const std::string base = std::string(27, 'a').append("_bc");
  ASSERT_EQ(base.size(), 30u);
  const std::string r = tag_with_suffix(base, "1234");
  EXPECT_EQ(r, std::string(27, 'a').append("1234"));
  EXPECT_EQ(r.size(), 31u);

  const std::string short_base = std::string(19, 'a').append("_");
  EXPECT_EQ(tag_with_suffix(short_base, "1234"), std::string(short_base).append("1234"));
  // Exactly 32 in all: unchanged.
  EXPECT_EQ(tag_with_suffix(std::string(28, 'b'), "1234"), std::string(28, 'b').append("1234"));
  // Cut base made only of underscores after the letters run out.
  EXPECT_EQ(tag_with_suffix("a" + std::string(31, '_'), "99"), "a99");
}

TEST(TagRoom, TokensBeginningTHash) {
  for (const char* yes : {"t#", "t#room-token", "t#t#"}) EXPECT_TRUE(is_tag_room(yes)) << yes;
  for (const char* no : {"", "t", "#", "T#room", "#troom", " t#room", "room-t#"}) EXPECT_FALSE(is_tag_room(no)) << no;
}

TEST(RedactedId, StablePerProcessAndDistinct) {
  const std::string a = redacted_id("ABCDEFGHIJKLMNOPQRSTUVWXYZ2345");
  ASSERT_EQ(a.size(), 8u);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  EXPECT_EQ(redacted_id("ABCDEFGHIJKLMNOPQRSTUVWXYZ2345"), a);
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.insert(redacted_id("room-" + std::to_string(i)));
  EXPECT_GE(ids.size(), 199u);  // a 32-bit collision among 200 is all but impossible
}

TEST(RedactedId, ConcurrentFirstUseSeesOneKey) {
  std::vector<std::string> out(8);
  std::vector<std::thread> threads;
  for (auto& o : out) threads.emplace_back([&o] { o = redacted_id("same text"); });
  for (auto& t : threads) t.join();
  for (const auto& o : out) EXPECT_EQ(o, out.front());
}

}  // namespace
}  // namespace nilvo::core
