// The release manifest: what the reader accepts and refuses (with the texts the update check
// reports), and which file, version and notes address the choice offers.
#include <gtest/gtest.h>

#include "update/manifest.hpp"

namespace nilvo::update {
namespace {

constexpr std::string_view kBase = "https://nilvo.test/";
constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One asset object: the four required keys (a qualifying file unless changed), then `extra`.
struct AssetText {
  std::string platform = "windows-amd64";
  std::string kind = "installer";
  std::string file = "setup.exe";
  std::string url = "https://nilvo.test/dl/setup.exe";
  std::string sha256 = std::string(kDigest);  // as JSON source: written between quotes
  std::string extra = "";                      // more members, JSON source
  std::string json() const {
    std::string s = R"({"platform":")" + platform + R"(","kind":")" + kind + R"(","file":")" + file + R"(","url":")" + url +
                    R"(","sha256":")" + sha256 + "\"";
    if (!extra.empty()) s += "," + extra;
    return s + "}";
  }
};

std::string manifest_json(std::string_view head, const std::vector<AssetText>& assets) {
  std::string s = "{" + std::string(head) + (head.empty() ? "" : ",") + R"("assets":[)";
  for (std::size_t i = 0; i < assets.size(); ++i) s += (i ? "," : "") + assets[i].json();
  return s + "]}";
}

TEST(UpdateManifest, ReadsObjectsAndArraysSkippingUnknownKeys) {
  struct Case {
    const char* what;
    std::string body;
    Manifest expected;
  };
  const Asset full{"windows-amd64", "installer", "setup.exe", "https://nilvo.test/dl/setup.exe", std::string(kDigest), ""};
  const std::vector<Case> cases = {
      {"only the version", R"({"version":"1.2.3"})", {"1.2.3", "", {}}},
      {"keys in any order, white space around",
       " \n{\"assets\":[" + AssetText{}.json() + R"(],"notes_url":"https://nilvo.test/n","version":"2.0"}  )" "\n",
       {"2.0", "https://nilvo.test/n", {full}}},
      {"unknown keys at both levels, whatever their values",
       R"({"x":{"a":[1,{"b":null}]},"version":"1","assets":[)" +
           AssetText{.extra = R"("size":123,"mirrors":["a",{"b":2}],"sig":null)"}.json() + R"(],"y":[true,false],"z":-1.5e3})",
       {"1", "", {full}}},
      {"optional asset keys left out: empty texts", R"({"version":"1","assets":[{"url":"u","file":"f","kind":"k","platform":"p"}]})",
       {"1", "", {{"p", "k", "f", "u", "", ""}}}},
      {"the array forms in declared order, optional values left off at the end",
       R"(["3.1","https://nilvo.test/n",[["p","k","f","u","ab","3.2"],["q","k","f","u"]]])",
       {"3.1", "https://nilvo.test/n", {{"p", "k", "f", "u", "ab", "3.2"}, {"q", "k", "f", "u", "", ""}}}},
      {"a manifest array of its version alone", R"(["4"])", {"4", "", {}}},
      {"an asset object inside a manifest array", R"(["4","",[{"platform":"p","kind":"k","file":"f","url":"u"}]])",
       {"4", "", {{"p", "k", "f", "u", "", ""}}}},
      {"keys are matched by case: Version is another key", R"({"Version":"x","version":"5"})", {"5", "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = read_update_manifest(c.body);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, c.expected);
  }
}

TEST(UpdateManifest, RefusesTheWholeDocumentNamingWhatIsWrong) {
  struct Case {
    const char* what;
    std::string body;
    std::string report_start;  // the update check's report, up to " at line"
  };
  const std::vector<Case> cases = {
      {"an element without url, though another would qualify",
       R"({"version":"9","assets":[)" + AssetText{}.json() + R"(,{"platform":"windows-amd64","kind":"installer","file":"f"}]})",
       "bad manifest: assets[1]: missing field `url`"},
      {"an element without platform", R"({"version":"9","assets":[{"kind":"k","file":"f","url":"u"}]})",
       "bad manifest: assets[0]: missing field `platform`"},
      {"an element without kind", R"({"version":"9","assets":[{"platform":"p","file":"f","url":"u"}]})",
       "bad manifest: assets[0]: missing field `kind`"},
      {"an element without file", R"({"version":"9","assets":[{"platform":"p","kind":"k","url":"u"}]})",
       "bad manifest: assets[0]: missing field `file`"},
      {"no version", R"({"notes_url":"n"})", "bad manifest: missing field `version`"},
      {"a key twice in one element",
       R"({"version":"9","assets":[{"platform":"p","kind":"k","kind":"k","file":"f","url":"u"}]})",
       "bad manifest: assets[0]: duplicate field `kind`"},
      {"a key twice at the top", R"({"version":"9","version":"9"})", "bad manifest: duplicate field `version`"},
      {"a null notes_url", R"({"version":"9","notes_url":null})", "bad manifest: notes_url: invalid type: null, expected a string"},
      {"a null sha256", R"({"version":"9","assets":[{"platform":"p","kind":"k","file":"f","url":"u","sha256":null}]})",
       "bad manifest: assets[0].sha256: invalid type: null, expected a string"},
      {"a null version in an element", R"({"version":"9","assets":[["p","k","f","u","",null]]})",
       "bad manifest: assets[0][5]: invalid type: null, expected a string"},
      {"a number for the version", R"({"version":5})", "bad manifest: version: invalid type: integer `5`, expected a string"},
      {"assets not a list", R"({"version":"9","assets":{}})", "bad manifest: assets: invalid type: map, expected a sequence"},
      {"an asset array of three", R"({"version":"9","assets":[["p","k","f"]]})",
       "bad manifest: assets[0]: invalid length 3, expected struct Asset with 6 elements"},
      {"an empty manifest array", R"([])", "bad manifest: invalid length 0, expected struct Manifest with 3 elements"},
      {"an asset array of seven", R"({"version":"9","assets":[["p","k","f","u","s","v","w"]]})",
       "bad manifest: assets[0]: trailing characters"},
      {"text after the closing brace", R"({"version":"9"} x)", "bad manifest: trailing characters"},
      {"two values", R"({"version":"9"}{})", "bad manifest: trailing characters"},
      {"a string document", R"("9")", "bad manifest: invalid type: string \"9\", expected struct Manifest"},
      {"an empty body", "", "bad manifest: EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = read_update_manifest(c.body);
    ASSERT_FALSE(m);
    const std::string report = bad_manifest_text(m.error());
    EXPECT_TRUE(report.starts_with(c.report_start + " at line ")) << report;
    EXPECT_NE(report.find(" column "), std::string::npos) << report;
  }
}

TEST(UpdateManifest, DigestAndVersionTexts) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  for (const std::string& ok : {std::string(kDigest), upper, "  " + std::string(kDigest) + " ", std::string(kDigest) + "\r\n",
                                "\t" + upper})
    EXPECT_TRUE(published_sha256(ok)) << ok;
  for (const std::string& bad : {std::string(), std::string(kDigest.substr(1)), std::string(kDigest) + "a",
                                 std::string(kDigest.substr(1)) + "g", std::string(kDigest.substr(0, 32)) + " " + std::string(kDigest.substr(33))})
    EXPECT_FALSE(published_sha256(bad)) << bad;

  for (const char* ok : {"1", "1.2.3", "0.27.2", "1.2.3-beta1", "2.0.0-rc1", "10-beta.B", "0a", "12345678901234567890123456789012"})
    EXPECT_TRUE(is_usable_version(ok)) << ok;
  for (const char* bad : {"", "v1.2", "r1.0", "1.0/../x", "1.2.", "1.2-", "1.2 3", "1_2", "123456789012345678901234567890123", "1.2+b", "\xc3\xa9"})
    EXPECT_FALSE(is_usable_version(bad)) << bad;
}

TEST(UpdateManifest, TheFirstQualifyingFileIsOfferedWithItsVersionAndSiteNotes) {
  const UpdateTarget target{.site_base = kBase};
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> file;  // the offered asset's file; none: no update
    std::string version = "";
    std::string notes = "";
  };
  const AssetText ok;
  const std::vector<Case> cases = {
      {"only a version: nothing to offer", R"({"version":"9.0"})", std::nullopt},
      {"the first of two qualifying files",
       manifest_json(R"("version":"9.0","notes_url":"https://nilvo.test/notes/9")", {AssetText{.file = "first.exe"}, ok}),
       "first.exe", "9.0", "https://nilvo.test/notes/9"},
      {"a digest with white space around it qualifies",
       manifest_json(R"("version":"9.0")", {AssetText{.sha256 = "\\n " + std::string(kDigest) + " \\r\\n"}}), "setup.exe", "9.0"},
      {"platform and kind compare by case",
       manifest_json(R"("version":"9.0")", {AssetText{.platform = "Windows-amd64"}, AssetText{.kind = "Installer"}}), std::nullopt},
      {"files that fail a test are passed over without a report",
       manifest_json(R"("version":"9.0")",
                     {AssetText{.platform = "linux-amd64"}, AssetText{.sha256 = ""}, AssetText{.sha256 = std::string(kDigest.substr(1))},
                      AssetText{.sha256 = std::string(kDigest) + "0"}, AssetText{.sha256 = std::string(kDigest.substr(1)) + "g"},
                      AssetText{.url = "https://nilvo.test.evil/x.exe"}, AssetText{.url = "http://nilvo.test/x.exe"},
                      AssetText{.url = "https://nilvo.testx/x.exe"}, AssetText{.file = "last.exe", .url = "https://nilvo.test/"}}),
       "last.exe", "9.0"},
      {"the file's own version decides, the manifest's does not matter",
       manifest_json(R"("version":"not usable!")", {AssetText{.extra = R"("version":"9.1")"}}), "setup.exe", "9.1"},
      {"an unusable release version offers nothing, even with a later usable file",
       manifest_json(R"("version":"v9")", {ok, AssetText{.extra = R"("version":"9.1")"}}), std::nullopt},
      {"a version of 33 characters", manifest_json(R"("version":"123456789012345678901234567890123")", {ok}), std::nullopt},
      {"a version ending in a dot", manifest_json(R"("version":"9.")", {ok}), std::nullopt},
      {"a version ending in a dash", manifest_json(R"("version":"9-")", {ok}), std::nullopt},
      {"notes on another host: offered without notes",
       manifest_json(R"("version":"9.0","notes_url":"https://elsewhere.test/notes")", {ok}), "setup.exe", "9.0", ""},
      {"notes on a host that only begins like the site's",
       manifest_json(R"("version":"9.0","notes_url":"https://nilvo.test.evil/notes")", {ok}), "setup.exe", "9.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = read_update_manifest(c.body);
    ASSERT_TRUE(m) << m.error().text() << "\n" << c.body;
    auto offer = update_candidate(*m, target);
    if (!c.file) {
      EXPECT_FALSE(offer) << offer->asset.file;
      continue;
    }
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->asset.file, *c.file);
    EXPECT_EQ(offer->version, c.version);
    EXPECT_EQ(offer->notes_url, c.notes);
    EXPECT_TRUE(asset_qualifies(offer->asset, target));  // what the download step tests again
  }
  // Without a site base nothing qualifies; the platform and kind are the target's.
  auto m = read_update_manifest(manifest_json(R"("version":"9.0")", {ok}));
  ASSERT_TRUE(m);
  EXPECT_FALSE(update_candidate(*m, UpdateTarget{}));
  EXPECT_FALSE(update_candidate(*m, UpdateTarget{.platform = "linux-amd64", .site_base = kBase}));
  EXPECT_TRUE(update_candidate(*m, UpdateTarget{.platform = "windows-amd64", .kind = "installer", .site_base = kBase}));
}

}  // namespace
}  // namespace nilvo::update
