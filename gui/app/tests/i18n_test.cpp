/*
 * Checks the interface texts through their public functions: the language table against its
 * catalogues, lookup with its fallbacks, the choice of a language from the setting and the
 * system's locale, and the filling of placeholders. Lookup reads one process-wide language, so the
 * cases that switch it share a fixture that puts English back afterwards. Resolving a setting,
 * filling placeholders and reading the environment's values depend on arguments alone, which lets
 * plain tables of input and result cover them.
 */
#include "gui/app/i18n.hpp"
#include "gui/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace nilvo::gui {
namespace {

// The language cell is process-wide: each test leaves it as it found it.
class Translations : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a case that stops halfway through in German does not spoil
  // the English expectations of the next one.
  void TearDown() override { set_ui_language("en"); }
};

TEST_F(Translations, TableAndCatalogues) {
  const char* codes[] = {"en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"};
  ASSERT_EQ(language_table().size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(language_table()[i].code, codes[i]);
    EXPECT_GT(catalogue_size(codes[i]), 1000u) << codes[i];
    // Equal sizes catch a key missing from one language; a lookup would hide it by answering in
    // English.
    EXPECT_EQ(catalogue_size(codes[i]), catalogue_size("en")) << codes[i];
  }
  EXPECT_EQ(language_table()[7].endonym, "Українська");
}

// Texts the catalogue binds as written, the one text with a line break (in every language,
// each a real text of its own), and a key only other clients read.
TEST_F(Translations, BoundTextsAndTheOneLineBreak) {
  EXPECT_EQ(tr("s3.auto_tip"),
            "Probe the link and pick a good parallelism.\n"
            "One-time only (never runs on its own) \xE2\x80\x94 uses ~170 MB of traffic.");
  EXPECT_EQ(tr("update.grace_days"), "About {n} day(s) of service left.");
  EXPECT_EQ(tr("net.current"), "Current path: {path}");
  EXPECT_NE(tr("mobile.update_expired"), "mobile.update_expired");
  // Copied before the loop switches languages, since the comparison below needs the English text.
  const std::string english = tr("s3.auto_tip");
  for (const auto& row : language_table()) {
    set_ui_language(row.code);
    const std::string tip = tr("s3.auto_tip");
    EXPECT_EQ(std::count(tip.begin(), tip.end(), '\n'), 1) << row.code;
    // A tip equal to the English one in another row would mean that the fallback answered instead
    // of the catalogue.
    EXPECT_EQ(tip == english, row.code == "en") << row.code;
  }
}

TEST_F(Translations, LookupFallsBackToEnglishThenTheKey) {
  EXPECT_EQ(tr("settings.language"), "Language");
  set_ui_language("de");
  EXPECT_EQ(current_ui_language(), "de");
  EXPECT_NE(tr("settings.language"), "Language");
  EXPECT_EQ(tr("absent.key"), "absent.key");  // no catalogue holds it
  EXPECT_EQ(tr_or("absent.key", "Fallback"), "Fallback");
  EXPECT_EQ(tr_or("settings.language", "ignored"), tr("settings.language"));
}

TEST_F(Translations, ResolvingTheSetting) {
  struct Case {
    const char* setting;
    std::optional<std::string_view> os;
    std::optional<std::string> code;
  } cases[] = {
      {"auto", "de-DE", "de"},      {"auto", "de_DE", "de"}, {"auto", "UK_ua", "uk"},
      {"auto", "pt-BR", "en"},      {"auto", "zh-Hans-CN", "en"}, {"auto", std::nullopt, "en"},
      {"auto", "fy-NL", "en"},      {"ru", std::nullopt, "ru"},   {"DE", std::nullopt, std::nullopt},
      {"de-DE", std::nullopt, std::nullopt}, {"deu", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
  };
  // For "auto" the part before "-" or "_" is matched without regard to case, so "UK_ua" gives
  // "uk", and a language without a catalogue gives "en". An explicit setting must match a code
  // exactly: "DE" yields nothing, not English.
  for (const auto& c : cases) EXPECT_EQ(resolve_ui_language(c.setting, c.os), c.code) << c.setting;
  set_ui_language("sv");
  set_ui_language("DE");  // unsupported: unchanged
  EXPECT_EQ(current_ui_language(), "sv");
  EXPECT_FALSE(is_supported_language("DE"));
  EXPECT_TRUE(is_supported_language("pl"));
}

TEST_F(Translations, PlaceholdersArePlainReplacement) {
  const std::string text = tr("update.grace_days");
  ASSERT_NE(text.find("{n}"), std::string::npos);
  const std::string filled = fill_placeholder(text, "{n}", "3");
  EXPECT_EQ(filled.find("{n}"), std::string::npos);
  EXPECT_NE(filled.find('3'), std::string::npos);
  // The value contains the name it replaces. A search that restarted inside the inserted text
  // would never end.
  EXPECT_EQ(fill_placeholder("{a} and {a}", "{a}", "{a}{a}"), "{a}{a} and {a}{a}");
}

TEST(Placeholders, OnePassNeverSearchesValues) {
  struct Case {
    std::string_view text, name, size, out;
  } cases[] = {
      {"Replace {name} ({size})?", "{size}", "4 KB", "Replace {size} (4 KB)?"},
      {"{size}{name}{size}", "a{name}", "{size}", "{size}a{name}{size}"},
      {"{name} {unknown} {", "x", "y", "x {unknown} {"},
      {"", "x", "y", ""},
  };
  for (const auto& c : cases) {
    // Filling one name after the other would go wrong in the first row: the name "{size}" would
    // itself become "4 KB". One pass over the text leaves inserted values alone, and unknown or
    // unclosed braces stay as written.
    EXPECT_EQ(fill_placeholders(c.text, {{"{name}", c.name}, {"{size}", c.size}}), c.out) << c.text;
  }
}

TEST(EnvironmentLanguage, FirstVariableThatNamesALanguage) {
  using O = std::optional<std::string_view>;
  struct Case {
    O language, lc_all, lc_messages, lang;
    std::optional<std::string> out;
  } cases[] = {
      {O("uk:de"), O("fr_FR.UTF-8"), O(), O(), "uk"},
      {O(":de"), O(), O(), O(), "de"},
      {O(), O("fr_FR.UTF-8"), O("de_DE"), O("it_IT"), "fr_FR"},
      {O(), O(), O("de_DE@euro"), O(), "de_DE"},
      {O(), O(), O(), O("pl_PL.UTF-8"), "pl_PL"},
      {O(), O("C"), O(), O("de_DE"), std::nullopt},
      {O(), O(), O(), O("POSIX"), std::nullopt},
      {O(), O(), O(), O("C.UTF-8"), std::nullopt},
      {O(""), O(""), O(), O("sv_SE"), "sv_SE"},
      {O(), O(), O(), O(), std::nullopt},
  };
  // An empty variable counts as unset, but "C" is an answer: with lc_all "C" and lang "de_DE" the
  // result is no language, not "de_DE". The encoding after "." and the modifier after "@" are cut
  // off.
  for (const auto& c : cases) EXPECT_EQ(language_from_values(c.language, c.lc_all, c.lc_messages, c.lang), c.out);
}

}  // namespace
}  // namespace nilvo::gui
