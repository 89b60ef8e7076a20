// Where the files of a catalog are in the next one: a file taken off the offer is gone and the
// files after it move up; a file added, hashed meanwhile or listed twice is followed by what it
// is, not by its position.
#include "agent/recv/catalog_moves.hpp"

#include <gtest/gtest.h>

namespace nilvo::agent {
namespace {

using Moves = CatalogMoves;

FileManifest file(const char* name, std::int64_t size, std::uint8_t hash = 0, const char* rel = "") {
  FileManifest m;
  m.name = name;
  m.rel_path = rel;
  m.size = size;
  m.pending = hash == 0;
  if (hash != 0) m.root_hash.fill(hash);
  return m;
}

TEST(CatalogMoves, EachFileIsFollowedByWhatItIs) {
  const auto big = file("big.bin", 1000, 1);
  const auto note = file("note.txt", 3, 2);
  const auto other = file("c", 30, 3);
  struct Case {
    const char* what;
    std::vector<FileManifest> before, after;
    Moves moves;
  };
  const std::vector<Case> cases = {
      {"the first taken off", {big, note, other}, {note, other}, {std::nullopt, 0, 1}},
      {"the last taken off", {note, big}, {note}, {0, std::nullopt}},
      {"one added in front", {note}, {big, note}, {1}},
      {"hashed meanwhile", {file("note.txt", 3)}, {note}, {0}},
      {"another file under the same name", {note}, {file("note.txt", 3, 9)}, {std::nullopt}},
      {"the same name in another folder", {note}, {file("note.txt", 3, 2, "d/note.txt")}, {std::nullopt}},
      {"the same file twice: in order", {note, note, big}, {big, note, note}, {1, 2, 0}},
      {"the same file twice, one taken off", {note, big, note}, {big, note}, {1, 0, std::nullopt}},
      {"everything taken off", {big, note}, {}, {std::nullopt, std::nullopt}},
      {"hashed again at another size", {big, note}, {file("big.bin", 1300), note}, {0, 1}},
      {"another size, hashed", {big}, {file("big.bin", 1300, 4)}, {std::nullopt}},
      {"hashed again beside a twin that stayed", {note, note}, {note, file("note.txt", 7)}, {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog_moves(c.before, c.after), c.moves) << c.what;
  EXPECT_EQ(moved_index({std::nullopt, 0}, 1), std::optional<std::uint64_t>(0));
  EXPECT_EQ(moved_index({std::nullopt, 0}, 0), std::nullopt);
  EXPECT_EQ(moved_index({0}, 5), std::nullopt) << "an index out of range names nothing";
}

}  // namespace
}  // namespace nilvo::agent
