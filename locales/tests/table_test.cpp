// The compiled catalogue against the files it was built from: the table's order and names, each
// catalog byte for byte as stored, and the language list the page asks for first.
#include "locales/locales.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>

namespace nilvo::locales {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LocaleTable, NineLanguagesAsStored) {
  const auto table = locale_table();
  const auto index = nlohmann::json::parse(read_file(NILVO_LOCALES_DIR "/index.json"));
  ASSERT_EQ(table.size(), 9u);
  ASSERT_EQ(index.size(), table.size());
  const char* const codes[] = {"en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"};
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].code, codes[i]);
    EXPECT_EQ(table[i].endonym, index[i]["endonym"].get<std::string>());
    // The whole file, multi-byte characters and the last line feed included, and nothing after.
    const std::string stored = read_file(std::string(NILVO_LOCALES_DIR "/") + codes[i] + ".json");
    ASSERT_FALSE(stored.empty()) << codes[i];
    EXPECT_EQ(table[i].catalog.size(), stored.size()) << codes[i];
    EXPECT_TRUE(table[i].catalog == stored) << codes[i];
  }
  EXPECT_EQ(table[7].endonym, "Українська");
}

TEST(LocaleTable, IndexJson) {
  EXPECT_EQ(locale_index_json(),
            R"([{"code":"en","endonym":"English"},{"code":"de","endonym":"Deutsch"},)"
            R"({"code":"es","endonym":"Español"},{"code":"fr","endonym":"Français"},)"
            R"({"code":"it","endonym":"Italiano"},{"code":"pl","endonym":"Polski"},)"
            R"({"code":"sv","endonym":"Svenska"},{"code":"uk","endonym":"Українська"},)"
            R"({"code":"ru","endonym":"Русский"}])");
}

// The texts that tell how long the security code is say what the programs show: the SAS is
// eight digits (transport/sasdh.hpp, sas_digits), in every language.
TEST(LocaleTable, SasLengthAsShown) {
  const char* const keys[] = {"start.step3", "settings.enforce_verification_hint", "security.intro",
                              "security.sas_always", "tag.pins_forget_body"};
  for (const auto& entry : locale_table()) {
    const auto catalog = nlohmann::json::parse(entry.catalog);
    for (const char* key : keys) {
      const std::string text = catalog.at(key).get<std::string>();
      EXPECT_NE(text.find('8'), std::string::npos) << entry.code << " " << key << ": " << text;
      EXPECT_EQ(text.find('6'), std::string::npos) << entry.code << " " << key << ": " << text;
    }
  }
}

}  // namespace
}  // namespace nilvo::locales
