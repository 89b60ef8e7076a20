/*
 * Checks the sending side's catalog against real files in a temporary folder. Most tests follow
 * one path: build_catalog lists a path as pending entries and returns hashing jobs, hash_files
 * works those off and turns the entries ready, and snapshots show the state before and after. The
 * others cover refusals, chunk geometry, trimming by size, selection totals and the JSON form with
 * web seeds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/send/catalog_send.hpp"
#include "agent/send/host_state.hpp"
#include "core/blake3_tree.hpp"
#include "core/integrity.hpp"

namespace nilvo::agent {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, so file names and entry counts cannot clash between tests.
class SendCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/nilvo-send-catalog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  // remove_all deletes symlinks themselves and does not follow them.
  void TearDown() override { fs::remove_all(root); }
  void write(const fs::path& p, const std::string& content) {
    // Parents are created on demand, so tests can write nested paths directly. The stream is a
    // temporary that closes at the end of its statement, so the content is complete before a
    // catalog is built.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  fs::path root;
};

TEST_F(SendCatalog, WalksFoldersInByteOrderWithSkipsAndEmptyFolders) {
  write(root / "photos/a.jpg", "A");
  write(root / "photos/sub/b.jpg", "BB");
  write(root / "photos/B.txt", "c");
  fs::create_directories(root / "photos/empty");
  fs::create_directories(root / "photos/links");
  // The link points to a valid file, so its being skipped is due to its kind and not to a broken
  // target.
  fs::create_symlink(root / "photos/a.jpg", root / "photos/links/link");
  write(root / "photos/bad:name", "x");
  auto host = new_host_state();
  auto built = build_catalog(*host, (root / "photos").string());
  ASSERT_TRUE(built) << built.error();
  auto list = catalog_file_list(*host);
  // Fatal on purpose: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(list.size(), 3u);
  // 'B' (0x42) sorts before 'a' (0x61), so an order that ignores case would fail here.
  EXPECT_EQ(list[0].rel_path, "photos/B.txt");
  EXPECT_EQ(list[1].rel_path, "photos/a.jpg");
  EXPECT_EQ(list[2].rel_path, "photos/sub/b.jpg");
  EXPECT_TRUE(list[2].pending);
  EXPECT_EQ(list[2].size, 2);
  // "links" holds nothing but a skipped symlink and therefore counts as empty, just like the
  // folder that really is.
  EXPECT_EQ(empty_dirs_snapshot(*host), (std::vector<std::string>{"photos/empty", "photos/links"}));
  EXPECT_EQ(built->skipped, (std::vector<std::string>{"photos/bad:name (name not usable on the receiver)",
                                                      "photos/links/link (symlink)"}));
  ASSERT_EQ(built->jobs.size(), 3u);

  // A pending entry is offered with a zero hash and its geometry; hashing turns it ready.
  auto snap = catalog_snapshot(*host);
  EXPECT_TRUE(snap[1].pending);
  EXPECT_EQ(snap[1].chunk_size, 4 * 1024 * 1024);
  EXPECT_EQ(snap[1].chunk_count, 1);
  hash_files(host, built->jobs);
  // A snapshot does not follow later changes, so it is taken again after hashing.
  snap = catalog_snapshot(*host);
  EXPECT_FALSE(snap[1].pending);
  EXPECT_EQ(snap[1].name, "a.jpg");
  const std::string a = "A";
  EXPECT_EQ(snap[1].root_hash,
            core::blake3_hash(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), 1)));
  auto ready = ready_entry_at(*host, 1);
  ASSERT_TRUE(ready && *ready);
  EXPECT_TRUE((*ready)->source);
  EXPECT_FALSE((*ready)->chunk_cvs) << "a one-chunk file has no chunk layer";

  // Adding the folder again gives new entries but no duplicate empty folders.
  ASSERT_TRUE(build_catalog(*host, (root / "photos").string()));
  // The three files are listed a second time, 3 + 3 = 6, while the two empty folders stay at two.
  EXPECT_EQ(catalog_file_list(*host).size(), 6u);
  EXPECT_EQ(empty_dirs_snapshot(*host).size(), 2u);
}

TEST_F(SendCatalog, SingleFilesEmptyFilesAndErrors) {
  write(root / "one.bin", "");
  auto host = new_host_state();
  auto built = build_catalog(*host, (root / "one.bin").string());
  ASSERT_TRUE(built);
  hash_files(host, built->jobs);
  auto snap = catalog_snapshot(*host);
  ASSERT_EQ(snap.size(), 1u);
  // A file added by itself has no folder to be relative to, so its path is empty.
  EXPECT_EQ(snap[0].rel_path, "");
  // No bytes means no chunks, not one empty chunk, and the root is the hash of empty input.
  EXPECT_EQ(snap[0].chunk_count, 0);
  EXPECT_EQ(snap[0].root_hash, core::blake3_hash({}));

  fs::create_directories(root / "docs");
  // The trailing slash must not lead to an empty name: the folder is still listed as "docs".
  auto empty = build_catalog(*host, (root / "docs/").string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty_dirs_snapshot(*host), (std::vector<std::string>{"docs"}));

  auto missing = build_catalog(*host, (root / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (root / "nope").string() + ": No such file or directory (os error 2)");
  // "/" has no last component that could serve as the folder's name.
  EXPECT_EQ(build_catalog(*host, "/").error(), "/: unusable folder name");
  // A folder named with a backslash is named whole (no separator here) and left out, for the
  // receivers refuse such a name; what the catalog tells them names it.
  fs::create_directories(root / "<script>alert(2)<\\script>");
  write(root / "<script>alert(2)<\\script>" / "in.txt", "x");
  auto odd = build_catalog(*host, (root / "<script>alert(2)<\\script>").string());
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->skipped, std::vector<std::string>{"<script>alert(2)<\\script> (name not usable on the receiver)"});
  EXPECT_TRUE(odd->jobs.empty());
  {
    std::lock_guard lock(host->skipped_mutex);
    // Equality, not mere presence: the earlier builds on this host skipped nothing. The check has
    // to come before con.txt is added, which is skipped as well.
    EXPECT_EQ(host->skipped_notes, odd->skipped);
  }
  write(root / "con.txt", "x");  // a reserved device name on the receiving side
  auto refused = build_catalog(*host, (root / "con.txt").string());
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->jobs.empty());
  EXPECT_EQ(refused->skipped, (std::vector<std::string>{"con.txt (name not usable on the receiver)"}));

  fs::create_directories(root / "many");
  // One file more than the 4096 allowed; the files are empty because only their number matters.
  for (int i = 0; i < 4097; ++i) write(root / "many" / std::to_string(i), "");
  EXPECT_EQ(build_catalog(*host, (root / "many").string()).error(),
            "too many entries (4097) — the catalog max is 4096");
}

TEST_F(SendCatalog, LargeFileHashedByPiecesSideBySide) {
  // Over 64 MiB: the pieces are hashed by several threads and merged; the result must be the
  // plain hash of the whole file, also with a last piece shorter than the others.
  std::string content(2 * kHashReadSize + 4097, '\0');
  // Marks every 997th byte with a running number. As 997 divides no power of two, the marks sit at
  // different offsets in neighbouring chunks, so data merged in the wrong order would not give the
  // same hash.
  for (std::size_t i = 0; i < content.size(); i += 997) content[i] = static_cast<char>(i / 997);
  write(root / "big.bin", content);
  auto host = new_host_state();
  auto built = build_catalog(*host, (root / "big.bin").string());
  ASSERT_TRUE(built);
  hash_files(host, built->jobs);
  auto snap = catalog_snapshot(*host);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_FALSE(snap[0].pending);
  EXPECT_EQ(snap[0].size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(snap[0].root_hash,
            core::blake3_hash(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  // Every chunk's chaining value comes with the entry: receivers check chunks from other sources
  // (web seeds) against them.
  auto ready = ready_entry_at(*host, 0);
  ASSERT_TRUE(ready && *ready);
  ASSERT_TRUE((*ready)->chunk_cvs);
  ASSERT_EQ((*ready)->chunk_cvs->size(), static_cast<std::size_t>(snap[0].chunk_count));
  const auto cs = static_cast<std::uint64_t>(snap[0].chunk_size);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  // The first chunk is full and the last one short; min() cuts the last span at the end of the
  // file. The index is passed along because a BLAKE3 chaining value depends on the position of the
  // bytes in the file.
  for (std::uint64_t i : {std::uint64_t{0}, static_cast<std::uint64_t>(snap[0].chunk_count - 1)}) {
    auto cv = core::chunk_value(core::ChunkValueMode::ChainingValue, bytes.subspan(i * cs, std::min(cs, bytes.size() - i * cs)),
                                i, cs);
    ASSERT_TRUE(cv) << cv.error();
    EXPECT_EQ((*(*ready)->chunk_cvs)[i], *cv) << "chunk " << i;
  }
}

TEST_F(SendCatalog, ChunkSizesAndPlanTrimming) {
  const std::int64_t t44 = std::int64_t{1} << 44;
  EXPECT_EQ(chunk_size_for(0), 4 << 20);
  // 2^44 bytes in chunks of 2^22 make exactly 2^22 chunks. One byte more would need another chunk,
  // so the chunk size doubles; past 2^45 it doubles again.
  EXPECT_EQ(chunk_size_for(t44), 4 << 20);
  EXPECT_EQ(chunk_size_for(t44 + 1), 8 << 20);
  EXPECT_EQ(chunk_size_for(2 * t44 + 1), 16 << 20);
  EXPECT_EQ(chunk_count_for(0, 4 << 20), 0);
  EXPECT_EQ(chunk_count_for((4 << 20) + 1, 4 << 20), 2);

  write(root / "a", std::string(10, 'a'));
  write(root / "b", std::string(11, 'b'));
  auto host = new_host_state();
  ASSERT_TRUE(build_catalog(*host, (root / "a").string()));
  ASSERT_TRUE(build_catalog(*host, (root / "b").string()));
  // Subscribed after both builds, so the change seen below comes from the trimming.
  auto rx = host->subscribe();
  // The limit is inclusive: "a" with exactly 10 bytes stays, "b" with 11 goes and is reported with
  // its size.
  auto removed = retain_catalog_entries(*host, 10);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], (std::pair<std::string, std::uint64_t>{"b", 11}));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(catalog_file_list(*host).size(), 1u);
}

TEST_F(SendCatalog, SelectionSizesSumTheListedEntriesOnly) {
  write(root / "a", std::string(10, 'a'));
  write(root / "b", std::string(11, 'b'));
  auto host = new_host_state();
  ASSERT_TRUE(build_catalog(*host, (root / "a").string()));
  ASSERT_TRUE(build_catalog(*host, (root / "b").string()));
  const std::int64_t pending_size = (std::int64_t{4} << 20) + 1;  // still hashing: two chunks
  // Placed straight into the list, so a size of over 4 MiB can be tested without writing such a
  // file.
  host->entries.push_back(PendingEntry{.name = "c", .rel_path = "c", .eta = nullptr, .id = 99, .size = pending_size});

  std::size_t seen_len = 0;
  auto picked = selection_sizes(*host, [&](std::size_t n) {
    seen_len = n;
    // Picks the first and third entries and leaves out "b", so its 11 bytes must not show up in
    // the totals.
    return std::optional<std::vector<std::size_t>>(std::vector<std::size_t>{0, 2});
  });
  ASSERT_TRUE(picked);
  EXPECT_EQ(seen_len, 3u);
  EXPECT_EQ(picked->indices, (std::vector<std::size_t>{0, 2}));
  // One chunk for the 10 bytes of "a" and two for 4 MiB + 1 make 3; the bytes are 10 + 4194305 =
  // 4194315.
  EXPECT_EQ(picked->chunks, 3u);
  EXPECT_EQ(picked->bytes, static_cast<std::uint64_t>(10 + pending_size));

  // No selection at all gives no result, whereas an empty selection is valid and sums to zero.
  auto none = selection_sizes(*host, [](std::size_t) { return std::optional<std::vector<std::size_t>>(); });
  EXPECT_FALSE(none);
  auto empty = selection_sizes(*host, [](std::size_t) { return std::optional<std::vector<std::size_t>>(std::vector<std::size_t>{}); });
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->chunks, 0u);
  EXPECT_EQ(empty->bytes, 0u);
}

TEST_F(SendCatalog, CatalogBodyAndWebSeedsKeyedByContent) {
  FileManifest a{.name = "readme.txt", .size = 1, .chunk_size = 4 << 20, .chunk_count = 1, .rel_path = "x/readme.txt"};
  a.root_hash[0] = 1;
  // Same name and size as `a`; only the path and the hash differ, so a lookup by name alone would
  // wrongly match.
  FileManifest b = a;
  b.rel_path = "y/readme.txt";
  b.root_hash[0] = 2;
  FileManifest c;
  c.name = "other";
  c.pending = true;
  // The seed addresses are kept outside any host and would carry over between tests, so they are
  // cleared at the start and again at the end.
  clear_web_seed_urls();
  auto body = serialize_catalog("tid", {a, b, c}, {}, HubView{});
  // With no seed registered the field is left out altogether.
  EXPECT_EQ(body.find("webSeeds"), std::string::npos);
  EXPECT_NE(body.find(R"("features":["redial","st-invite"])"), std::string::npos);
  set_web_seed_url("readme.txt", a.root_hash, "https://mirror.example/a");
  auto cat = catalog_from_json(serialize_catalog("tid", {a, b, c}, {}, HubView{}));
  ASSERT_TRUE(cat);
  // Same name, other content: no seed for b.
  EXPECT_EQ(cat->web_seeds, (std::vector<std::string>{"https://mirror.example/a", "", ""}));
  // The seed is still registered here, yet the list follows the files offered: no files, no seed
  // slots.
  EXPECT_EQ(catalog_from_json(serialize_catalog("tid", {}, {}, HubView{}))->web_seeds.size(), 0u);
  clear_web_seed_urls();
}

}  // namespace
}  // namespace nilvo::agent
