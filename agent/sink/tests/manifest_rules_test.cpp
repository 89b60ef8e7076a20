/*
 * Exercises the checks a manifest and a catalog must pass: single names, relative paths, chunk
 * geometry, folder counts, and the reading of a chunk bitmap. The tests share no state; each
 * builds its input from literals or from the small manifest helper and asks for a yes or no, in a
 * few places also for the error text. Accepted and refused inputs often sit one step apart, so a
 * shifted limit shows up as a failure on one side.
 */
#include "agent/sink/manifest_rules.hpp"

#include <gtest/gtest.h>

namespace nilvo::agent {
namespace {

TEST(ManifestRules, NameComponentTable) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The length limit counts bytes, not characters: 128 copies of a two-byte letter make 256 bytes
  // and are refused, just as 256 plain letters are. Device names are matched without regard to
  // case on the part before the first dot, so "Con.tar.gz" is refused, while ".con" passes because
  // that part is empty.
  const std::vector<Case> cases = {
      {"report.pdf", true}, {" leading", true}, {"in ner", true}, {"trailing.", false},
      {"trailing ", false}, {".", false}, {"..", false}, {"...", false}, {"", false},
      {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
      {[] { std::string s; for (int i = 0; i < 128; ++i) s += "\xC3\xA9"; return s; }(), false},
      {"con", false}, {"CON.txt", false}, {"Con.tar.gz", false}, {"com1", false},
      {"lpt9.log", false}, {"nul", false}, {"aux.c", false}, {"prn", false},
      {"com0", true}, {"com10", true}, {"conx", true}, {"xcon", true}, {".con", true},
      {"a\xE2\x80\x8F" "b", false},  // U+200F
      {"a\xE2\x80\xAE" "b", false},  // U+202E right-to-left override
      {"a\xE2\x81\xA6" "b", false},  // U+2066
      {"\xEF\xBB\xBF" "a", false},   // U+FEFF
      {"a\xE2\x80\x8D" "b", true},   // U+200D zero-width joiner
      {"a:b", false}, {"C:", false}, {"a\\b", false}, {"a/b", false},
      {"tab\there", false}, {"del\x7f", false}, {"c1\xC2\x85", false},
      {"bad\xFFutf8", false}, {"overlong\xC0\xAF", false},
      {"emoji \xF0\x9F\x98\x80.png", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_name_component(c.name), c.ok) << c.name;
}

TEST(ManifestRules, RelativePaths) {
  EXPECT_EQ(valid_relative_path("a/b/c.txt"), (std::vector<std::string>{"a", "b", "c.txt"}));
  for (std::string bad : {"", "/abs", "a/", "a//b", "../etc/passwd", "a/../b", "a/./b",
                          "a\\..\\b", "C:/x", "a/con/b", "a/\xE2\x80\xAEgpj.exe"}) {
    EXPECT_FALSE(valid_relative_path(bad)) << bad;
  }
  // Twenty rounds of 201 bytes give 4020, and 76 more bytes fill it to 4096. No component exceeds
  // 200 bytes, so only the total length can decide; one more byte is refused.
  std::string long_ok;
  while (long_ok.size() + 201 <= 4096) long_ok.append(200, 'x').append("/");
  long_ok += std::string(4096 - long_ok.size(), 'y');
  ASSERT_EQ(long_ok.size(), 4096u);
  EXPECT_TRUE(valid_relative_path(long_ok));
  EXPECT_FALSE(valid_relative_path(long_ok + "y"));
}

// Takes the count as given instead of deriving it from the size, so a caller can build geometry
// that disagrees with itself. The relative path stays unset.
FileManifest manifest(std::int64_t size, std::int64_t chunk, std::int64_t count) {
  FileManifest m;
  m.name = "f.bin";
  m.size = size;
  m.chunk_size = chunk;
  m.chunk_count = count;
  return m;
}

TEST(ManifestRules, ManifestGeometryAndPaths) {
  EXPECT_TRUE(validate_manifest(manifest(0, 65536, 0)));
  EXPECT_FALSE(validate_manifest(manifest(0, 1024, 0)));
  EXPECT_FALSE(validate_manifest(manifest(0, 65536, 1)));
  // 268435456 chunks of 65536 bytes cover 2^44 bytes.
  EXPECT_TRUE(validate_manifest(manifest(kMaxFileSize, 65536, 268'435'456)));
  EXPECT_FALSE(validate_manifest(manifest(kMaxFileSize + 1, 65536, 268'435'457)));
  EXPECT_FALSE(validate_manifest(manifest(-1, 65536, 0)));
  EXPECT_FALSE(validate_manifest(manifest(100, 67'108'865, 1)));
  EXPECT_TRUE(validate_manifest(manifest(100, 67'108'864, 1)));
  // The count must be the size divided by the chunk size, rounded up: 65537 bytes need two chunks,
  // so one is refused.
  EXPECT_FALSE(validate_manifest(manifest(65537, 65536, 1)));
  EXPECT_EQ(validate_manifest(manifest(65537, 65536, 1)).error(), "bad_manifest");

  auto m = manifest(10, 65536, 1);
  m.rel_path = "folder/subfolder/f.bin";
  EXPECT_TRUE(validate_manifest(m));
  // When a relative path is given, its last component must equal the name, here "f.bin".
  m.rel_path = "folder/subfolder/other.bin";
  EXPECT_FALSE(validate_manifest(m));
  m.rel_path = "f.bin";
  EXPECT_TRUE(validate_manifest(m));
  m.rel_path = "../f.bin";
  EXPECT_FALSE(validate_manifest(m));
  m.rel_path = "/etc/f.bin";
  EXPECT_FALSE(validate_manifest(m));
  // An empty relative path is acceptable in itself, as the manifests above show, so the name alone
  // causes this refusal.
  m.rel_path = "";
  m.name = "../../x";
  EXPECT_FALSE(validate_manifest(m));
}

TEST(ManifestRules, CatalogPathsAndMatching) {
  EXPECT_TRUE(validate_catalog_paths(std::vector<std::string>{}));
  EXPECT_TRUE(validate_catalog_paths(std::vector<std::string>{"a", "a/b"}));
  EXPECT_EQ(validate_catalog_paths(std::vector<std::string>{"a", "../b"}).error(), "bad_catalog");
  // The limit is on the number of paths. Repeats are no ground for refusal: 4096 equal entries
  // pass.
  EXPECT_FALSE(validate_catalog_paths(std::vector<std::string>(4097, "a")));
  EXPECT_TRUE(validate_catalog_paths(std::vector<std::string>(4096, "a")));

  auto entry = manifest(200'000, 65536, 4);
  entry.root_hash[0] = 1;
  auto hello = entry;
  EXPECT_TRUE(manifest_matches(hello, entry));
  // 200000 bytes in chunks of 131072 still make two whole chunks, so this manifest is valid by
  // itself and fails only against the entry's 65536.
  hello.chunk_size = 131072;
  hello.chunk_count = 2;
  EXPECT_FALSE(manifest_matches(hello, entry));
  entry.pending = true;
  hello.root_hash[0] = 9;
  EXPECT_TRUE(manifest_matches(hello, entry));  // pending: name, path and size only
  // 200001 bytes still need two chunks, so the geometry holds and the size alone breaks the match.
  hello.size = 200'001;
  hello.chunk_count = 2;
  EXPECT_FALSE(manifest_matches(hello, entry));
  // The copy is pending too, yet the looser comparison does not excuse a count of 5 where 200000
  // bytes need 4.
  hello = entry;
  hello.chunk_count = 5;  // fails its own check
  EXPECT_FALSE(manifest_matches(hello, entry));
}

// Every folder a catalog makes counts once, whichever paths name it: a file's folders, an empty
// folder and the folders above it. At the bound the catalog passes, one past it it does not.
TEST(ManifestRules, CatalogFoldersAreCountedOnce) {
  auto file = [](std::string rel) {
    FileManifest m;
    m.rel_path = std::move(rel);
    return m;
  };
  // "top" lies in no folder and adds nothing; "a/z" adds only "a", which is already counted.
  const std::vector<FileManifest> files = {file("a/b/c/x"), file("a/b/y"), file("top"), file("a/z")};
  const std::vector<std::string> dirs = {"a/b/c", "a/e/f", "g"};
  // a, a/b, a/b/c, a/e, a/e/f, g
  EXPECT_TRUE(catalog_folders_within(files, dirs, 6));
  EXPECT_FALSE(catalog_folders_within(files, dirs, 5));
  EXPECT_TRUE(catalog_folders_within({}, {}, 0));
  // The bound: 4096 empty folders and 2048 files two folders deep make 8192 folders.
  std::vector<std::string> empty;
  for (int k = 0; k < 4096; ++k) empty.push_back("e" + std::to_string(k));
  std::vector<FileManifest> deep;
  for (int k = 0; k < 2048; ++k) deep.push_back(file("f" + std::to_string(k) + "/g/x"));
  EXPECT_TRUE(catalog_folders_within(deep, empty));
  // Adds the single new folder "z", which makes 8193 against the default bound.
  deep.push_back(file("z/x"));
  EXPECT_FALSE(catalog_folders_within(deep, empty));
}

TEST(ManifestRules, MissingChunks) {
  EXPECT_EQ(missing_chunks({}, 10), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Bits run from the highest down, so 0x80 marks chunk 0. Chunks beyond the end of the bitmap
  // count as missing, which is why an empty one reports all ten above.
  const std::vector<std::uint8_t> one{0x80};
  EXPECT_EQ(missing_chunks(one, 3), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(missing_chunks(one, 0).empty());
  EXPECT_TRUE(missing_chunks(one, -4).empty());
}

}  // namespace
}  // namespace nilvo::agent
