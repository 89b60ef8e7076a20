#include "agent/sink/manifest_rules.hpp"
#include "agent/sink/resume_journal.hpp"
#include "agent/sink/sink.hpp"
#include "core/blake3_tree.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace nilvo::agent {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

FileManifest manifest_of(const std::string& name, std::uint8_t content) {
  FileManifest m;
  m.name = name;
  m.size = 10;
  m.chunk_size = 65536;
  m.chunk_count = 1;
  m.root_hash.fill(content);
  return m;
}

class SinkTest : public ::testing::Test {
 protected:
  SinkTest() : dest(tmp.path() / "dest"), sink(FolderSink::make(dest)) {
    sink->set_program_folder_for_test(std::nullopt);
  }
  TempDir tmp;
  fs::path dest;
  std::shared_ptr<FolderSink> sink;
};

// A small file's open, write-out and move are short work on a memory-backed destination and
// on a local disk: the receiver runs them inline there. Forcing it to stable storage is short
// only where no device is behind it; anywhere else (a network file system, a folder that cannot
// be looked at) everything stays on the blocking pool.
TEST_F(SinkTest, SmallFilesAreShortWorkOnMemoryAndLocalDisks) {
  // The destination's own file system, or, for one still to be made, that of the nearest folder
  // above it (where its folders would be made).
  struct statfs here {};
  ASSERT_EQ(::statfs(tmp.path().c_str(), &here), 0);
  FolderSink existing(tmp.path());
  FolderSink missing(tmp.path() / "missing" / "deeper");
  EXPECT_EQ(missing.local_disk(), existing.local_disk());
  EXPECT_EQ(missing.memory_backed(), existing.memory_backed());
  if (here.f_type == EXT4_SUPER_MAGIC) {
    EXPECT_TRUE(existing.local_disk());
    EXPECT_FALSE(existing.memory_backed());
    EXPECT_TRUE(existing.short_file(Sink::kShortFileBytes));
    EXPECT_FALSE(existing.short_file(Sink::kShortFileBytes + 1));
    EXPECT_FALSE(existing.short_sync(1)) << "a disk's sync is never short";
  }
  FolderSink proc("/proc");  // neither memory nor a local disk
  EXPECT_FALSE(proc.short_file(1));
  EXPECT_FALSE(proc.short_sync(1));

  char shm[] = "/dev/shm/nilvo-sink-test.XXXXXX";
  if (::mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm";
  FolderSink memory(shm);
  const bool on_tmpfs = memory.memory_backed();
  const bool also_disk = memory.local_disk();
  fs::remove_all(shm);
  if (!on_tmpfs) GTEST_SKIP() << "/dev/shm is no tmpfs here";
  EXPECT_FALSE(also_disk);
  EXPECT_TRUE(memory.short_file(0));
  EXPECT_TRUE(memory.short_file(Sink::kShortFileBytes));
  EXPECT_FALSE(memory.short_file(Sink::kShortFileBytes + 1));
  EXPECT_TRUE(memory.short_sync(Sink::kShortFileBytes));
  EXPECT_FALSE(memory.short_sync(Sink::kShortFileBytes + 1));
}

TEST_F(SinkTest, CollisionNamesWithinATransferAndOnDisk) {
  ASSERT_TRUE(sink->reserve({"a.tar.gz"}, manifest_of("a.tar.gz", 1)));
  EXPECT_EQ(sink->reserved_path({"a.tar.gz"}).value(), dest / "a.tar.gz");
  // Same path, other content: numbered before the last extension.
  ASSERT_TRUE(sink->reserve({"a.tar.gz"}, manifest_of("a.tar.gz", 2)));
  EXPECT_EQ(sink->reserved_path({"a.tar.gz"}).value(), dest / "a.tar (1).gz");

  write_text(dest / "README", "mine");
  ASSERT_TRUE(sink->reserve({"README"}, manifest_of("README", 1)));
  EXPECT_EQ(sink->reserved_path({"README"}).value(), dest / "README (1)");
  write_text(dest / ".bashrc", "mine");
  ASSERT_TRUE(sink->reserve({".bashrc"}, manifest_of(".bashrc", 1)));
  EXPECT_EQ(sink->reserved_path({".bashrc"}).value(), dest / ".bashrc (1)");
}

TEST_F(SinkTest, ResumeKeepsTheOldNameAndPartialBytes) {
  const auto m = manifest_of("big.iso", 7);
  ASSERT_TRUE(sink->reserve({"big.iso"}, m));
  auto w = sink->open_fresh({"big.iso"}, 10).value();
  const std::uint8_t bytes[3] = {1, 2, 3};
  ASSERT_TRUE(w->write_at(bytes, 0));
  // Same content again while the partial exists: the same destination.
  ASSERT_TRUE(sink->reserve({"big.iso"}, m));
  EXPECT_EQ(sink->reserved_path({"big.iso"}).value(), dest / "big.iso");
  // A later connection (clear) finds its partial file under the old name.
  sink->clear();
  EXPECT_EQ(sink->reserved_path({"big.iso"}).error().text, "destination was not reserved");
  ASSERT_TRUE(sink->reserve({"big.iso"}, m));
  EXPECT_EQ(sink->reserved_path({"big.iso"}).value(), dest / "big.iso");
  auto again = sink->open_resume({"big.iso"}).value();
  std::uint8_t back[3] = {};
  ASSERT_EQ(again->read_at(back, 0).value(), 3u);
  EXPECT_EQ(back[2], 3);
}

// Names up to the longest a file system takes (255 bytes) are received like any other: the
// partial file and the journal get names that fit beside them, a later connection finds both
// again, and the finished file lands under its full name. Two long names that differ only at
// their end keep companions apart.
TEST_F(SinkTest, TheLongestNamesKeepTheirPartialAndJournalAcrossConnections) {
  std::string two_byte;
  for (int i = 0; i < 127; ++i) two_byte += "\xC3\xA9";  // 254 bytes of "é"
  const std::vector<std::string> names = {std::string(255, 'a'), std::string(254, 'a') + "b", two_byte,
                                          std::string(238, 'c'), std::string(239, 'c')};
  std::uint8_t content = 1;
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    FileManifest m = manifest_of(name, content++);
    m.size = 3 * 65536;
    m.chunk_count = 3;
    const std::vector<std::string> comps{name};
    ASSERT_TRUE(sink->reserve(comps, m));
    auto w = sink->open_fresh(comps, m.size);
    ASSERT_TRUE(w) << w.error().text;
    ASSERT_TRUE((*w)->set_len(m.size));
    const std::uint8_t bytes[3] = {7, 8, 9};
    ASSERT_TRUE((*w)->write_at(bytes, 65536));
    auto j = sink->load_journal(comps, m);
    ASSERT_TRUE(j) << j.error().text;
    journal_reserve(**j);
    ASSERT_TRUE(journal_mark(**j, 1));
    auto saved = journal_flush(**j);
    ASSERT_TRUE(saved) << saved.error().text;
    w->reset();
    j->reset();

    sink->clear();  // a later connection
    ASSERT_TRUE(sink->reserve(comps, m));
    EXPECT_EQ(sink->reserved_path(comps).value(), dest / name);
    auto again = sink->load_journal(comps, m);
    ASSERT_TRUE(again);
    EXPECT_EQ(journal_marked_count(**again), 1u) << "the journal of the first connection was not found";
    auto r = sink->open_resume(comps);
    ASSERT_TRUE(r) << r.error().text;
    std::uint8_t back[3] = {};
    ASSERT_EQ((*r)->read_at(back, 65536).value(), 3u);
    EXPECT_EQ(back[2], 9);
    auto done = sink->finalize(comps);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(*done, dest / name);
    EXPECT_EQ(fs::file_size(dest / name), m.size);
  }
  // Every finished file, and one journal for each (nothing drops them here).
  std::size_t files = 0, journals = 0;
  for (const auto& e : fs::directory_iterator(dest)) {
    const std::string n = e.path().filename().string();
    EXPECT_LE(n.size(), 255u);
    if (n.ends_with(".nilvo-resume")) ++journals;
    else if (!n.ends_with(".nilvo-resume.tmp")) ++files;
  }
  EXPECT_EQ(files, names.size());
  EXPECT_EQ(journals, names.size());

  // Received again beside the finished file: the numbered name fits too.
  sink->clear();
  const std::vector<std::string> comps{names[0]};
  ASSERT_TRUE(sink->reserve(comps, manifest_of(names[0], 99)));
  const auto numbered = sink->reserved_path(comps).value();
  EXPECT_EQ(numbered, dest / (std::string(251, 'a') + " (1)"));
  ASSERT_TRUE(sink->open_fresh(comps, 10));
  auto beside = sink->finalize(comps);
  ASSERT_TRUE(beside) << beside.error().text;
  EXPECT_EQ(*beside, numbered);
}

TEST_F(SinkTest, HostileCatalogNeverLeavesTheDestination) {
  fs::create_directories(dest);
  fs::create_directories(tmp.path() / "outside");
  fs::create_symlink(tmp.path() / "outside", dest / "link");
  write_text(dest / "plain", "x");
  struct Case {
    Components components;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"..", "escape"}, "bad_manifest: invalid relative path"},
      {{"..", }, "bad_manifest: invalid file name"},
      {{"", "etc", "passwd"}, "bad_manifest: invalid relative path"},
      {{"a\\..\\..\\b"}, "bad_manifest: invalid file name"},
      {{"nul"}, "bad_manifest: invalid file name"},
      {{"link", "f"}, "bad_manifest: refusing to follow a symlink in the destination: " +
                          (dest / "link").string()},
      {{"plain", "f"}, "bad_manifest: destination component exists and is not a directory: " +
                           (dest / "plain").string()},
  };
  for (const auto& c : cases) {
    auto r = sink->reserve(c.components, manifest_of("f", 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
  EXPECT_TRUE(fs::is_symlink(dest / "link"));
  // Hostile manifests never reach reserve: their components do not pass.
  FileManifest m = manifest_of("passwd", 1);
  m.rel_path = "../../etc/passwd";
  EXPECT_FALSE(manifest_components(m));
}

TEST_F(SinkTest, LinkSwappedInAfterReservationIsRefused) {
  ASSERT_TRUE(sink->reserve({"sub", "f.bin"}, manifest_of("f.bin", 1)));
  fs::create_directories(tmp.path() / "outside");
  fs::remove(dest / "sub");
  fs::create_symlink(tmp.path() / "outside", dest / "sub");
  auto w = sink->open_fresh({"sub", "f.bin"}, 10);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().text.find("refusing to follow a symlink in the destination: "), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
  // The same after an earlier file of the folder was opened and moved into place there: the
  // folder that file used is not taken for the link now at its path.
  fs::remove(dest / "sub");
  ASSERT_TRUE(sink->reserve({"sub", "e.bin"}, manifest_of("e.bin", 1)));
  ASSERT_TRUE(sink->reserve({"sub", "g.bin"}, manifest_of("g.bin", 1)));
  ASSERT_TRUE(sink->open_fresh({"sub", "e.bin"}, 10));
  ASSERT_TRUE(sink->finalize({"sub", "e.bin"}));
  fs::rename(dest / "sub", tmp.path() / "old-sub");
  fs::create_symlink(tmp.path() / "outside", dest / "sub");
  w = sink->open_fresh({"sub", "g.bin"}, 10);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().text.find("refusing to follow a symlink in the destination: "), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
  EXPECT_FALSE(fs::exists(tmp.path() / "old-sub" / "g.bin.nilvo"));
  // A link at the partial file itself.
  fs::remove(dest / "sub");
  fs::create_directories(dest / "sub");
  fs::create_symlink(tmp.path() / "outside" / "victim", dest / "sub" / "f.bin.nilvo");
  w = sink->open_fresh({"sub", "f.bin"}, 10);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "refusing to follow a symlink in the destination: " +
                                (dest / "sub" / "f.bin.nilvo").string());
  EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "victim"));
}

// Folders are made and checked once per folder; a later file in it still sees a folder that
// was swapped for a link or removed meanwhile.
TEST_F(SinkTest, LaterFilesInAFolderSeeItChangedMeanwhile) {
  ASSERT_TRUE(sink->reserve({"sub", "deep", "a"}, manifest_of("a", 1)));
  ASSERT_TRUE(sink->reserve({"sub", "deep", "b"}, manifest_of("b", 1)));
  EXPECT_EQ(sink->reserved_path({"sub", "deep", "b"}).value(), dest / "sub" / "deep" / "b");
  // An upper folder swapped for a link to a look-alike tree.
  fs::create_directories(tmp.path() / "outside" / "deep");
  fs::rename(dest / "sub", tmp.path() / "old-sub");
  fs::create_symlink(tmp.path() / "outside", dest / "sub");
  auto r = sink->reserve({"sub", "deep", "c"}, manifest_of("c", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad_manifest: refusing to follow a symlink in the destination: " + (dest / "sub").string());
  // The folder itself swapped for a link.
  fs::remove(dest / "sub");
  fs::create_directories(dest / "sub");
  ASSERT_TRUE(sink->reserve({"sub", "x"}, manifest_of("x", 1)));
  fs::remove(dest / "sub");
  fs::create_symlink(tmp.path() / "outside", dest / "sub");
  r = sink->reserve({"sub", "y"}, manifest_of("y", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad_manifest: refusing to follow a symlink in the destination: " + (dest / "sub").string());
  EXPECT_TRUE(fs::is_empty(tmp.path() / "outside" / "deep"));
  // A folder removed meanwhile is made again.
  fs::remove(dest / "sub");
  ASSERT_TRUE(sink->reserve({"top"}, manifest_of("top", 1)));
  fs::remove_all(dest);
  ASSERT_TRUE(sink->reserve({"sub", "z"}, manifest_of("z", 1)));
  ASSERT_TRUE(sink->reserve({"top2"}, manifest_of("top2", 1)));
  EXPECT_TRUE(fs::is_directory(dest / "sub"));
  EXPECT_TRUE(sink->open_fresh({"sub", "z"}, 10));
  EXPECT_TRUE(sink->open_fresh({"top2"}, 10));
}

TEST_F(SinkTest, FinalizeNeverDestroysAFileThatAppearedMeanwhile) {
  const Components c{"report.txt"};
  ASSERT_TRUE(sink->reserve(c, manifest_of("report.txt", 1)));
  auto w = sink->open_fresh(c, 8).value();
  const std::string body = "received";
  ASSERT_TRUE(w->write_at({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, 0));
  write_text(dest / "report.txt", "user's own file");  // appeared during the transfer
  auto final_path = sink->finalize(c);
  ASSERT_TRUE(final_path) << final_path.error().text;
  EXPECT_EQ(*final_path, dest / "report (1).txt");
  EXPECT_EQ(read_text(dest / "report.txt"), "user's own file");
  EXPECT_EQ(read_text(*final_path), "received");
  EXPECT_FALSE(fs::exists(dest / "report.txt.nilvo"));

  // Plain case: lands on D.
  ASSERT_TRUE(sink->reserve({"b.bin"}, manifest_of("b.bin", 1)));
  ASSERT_TRUE(sink->open_fresh({"b.bin"}, 1));
  EXPECT_EQ(sink->finalize({"b.bin"}).value(), dest / "b.bin");
}

TEST_F(SinkTest, DiscardProgramFolderAndUnreserved) {
  ASSERT_TRUE(sink->reserve({"x"}, manifest_of("x", 1)));
  ASSERT_TRUE(sink->open_fresh({"x"}, 1));
  EXPECT_TRUE(sink->discard({"x"}));
  EXPECT_TRUE(sink->discard({"x"}));  // already gone
  for (auto err : {sink->discard({"y"}).error().text, sink->finalize({"y"}).error().text,
                   sink->open_resume({"y"}).error().text,
                   sink->load_journal({"y"}, manifest_of("y", 1)).error().text,
                   sink->hash_file_blake3({"y"}, manifest_of("y", 1)).error().text}) {
    EXPECT_EQ(err, "destination was not reserved");
  }
  EXPECT_EQ(sink->destination_path({"a", "b"}), dest / "a/b");

  fs::create_directories(dest);
  sink->set_program_folder_for_test(fs::canonical(dest));
  EXPECT_EQ(sink->reserve({"x2"}, manifest_of("x2", 1)).error(),
            "refusing to save into the folder nilvo itself runs from \xE2\x80\x94 choose a "
            "different destination folder");
  EXPECT_TRUE(sink->reserve({"sub", "x2"}, manifest_of("x2", 1)));
}

TEST_F(SinkTest, EmptyDirsAndHash) {
  fs::create_directories(dest);
  write_text(dest / "file", "x");
  auto warnings = sink->create_empty_dirs(std::vector<std::string>{"a/b", "..", "x//y", "file/z", "c"});
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "..: invalid path");
  EXPECT_EQ(warnings[1], "x//y: invalid path");
  EXPECT_EQ(warnings[2], "file/z: bad_manifest: destination component exists and is not a directory: " +
                             (dest / "file").string());
  EXPECT_TRUE(fs::is_directory(dest / "a/b"));
  EXPECT_TRUE(fs::is_directory(dest / "c"));

  ASSERT_TRUE(sink->reserve({"h"}, manifest_of("h", 1)));
  auto w = sink->open_fresh({"h"}, 3).value();
  const std::uint8_t abc[3] = {'a', 'b', 'c'};
  ASSERT_TRUE(w->write_at(abc, 0));
  EXPECT_EQ(sink->hash_file_blake3({"h"}, manifest_of("h", 1)).value(), core::blake3_hash(abc));
}

// The bytes `text` as a span, for write_at.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A file of two chunks whose content is told by `content` (its root hash).
FileManifest two_chunks(const std::string& name, std::uint8_t content) {
  FileManifest m = manifest_of(name, content);
  m.size = 2 * 65536;
  m.chunk_count = 2;
  return m;
}

// Reserves, opens and sizes the file of `m` in `s`, writes `text` at its start and marks its
// first chunk in a journal written to disk, as a receive that got part way does.
PartialWriterPtr begin_file(FolderSink& s, const Components& c, const FileManifest& m, const std::string& text,
                            ResumeJournalPtr* journal = nullptr) {
  EXPECT_TRUE(s.reserve(c, m));
  auto j = s.load_journal(c, m);
  EXPECT_TRUE(j) << j.error().text;
  auto w = s.open_fresh(c, m.size);
  EXPECT_TRUE(w) << w.error().text;
  if (!j || !w) return nullptr;
  EXPECT_TRUE((*w)->set_len(static_cast<std::uint64_t>(m.size)));
  EXPECT_TRUE((*w)->write_at(bytes_of(text), 0));
  EXPECT_TRUE(journal_mark(**j, 0));
  EXPECT_TRUE(journal_flush(**j));
  if (journal) *journal = *j;
  return *w;
}

// Two receives into one folder at once (two programs, or two receives of one program, each with
// its sink) never share a file's partial: the one that comes second, for another file of the
// same name, goes to the next numbered name, and each places its own bytes. A receive of the
// same file takes the held partial over only once the first has let it go.
TEST_F(SinkTest, TwoReceivesIntoOneFolderKeepTheirPartialsApart) {
  auto other = FolderSink::make(dest);
  other->set_program_folder_for_test(std::nullopt);
  const Components c{"same.bin"};
  // Both reserve before either has opened anything: the second open finds the name taken.
  const auto ma = two_chunks("same.bin", 1);
  const auto mb = two_chunks("same.bin", 2);
  ASSERT_TRUE(sink->reserve(c, ma));
  ASSERT_TRUE(other->reserve(c, mb));
  auto ja = sink->load_journal(c, ma).value();
  auto jb = other->load_journal(c, mb).value();
  auto wa = sink->open_fresh(c, ma.size).value();
  auto wb = other->open_fresh(c, mb.size).value();
  EXPECT_EQ(other->reserved_path(c).value(), dest / "same (1).bin");
  EXPECT_EQ(jb->journal_path, dest / "same (1).bin.nilvo-resume") << "the journal follows the file";
  ASSERT_TRUE(wa->write_at(bytes_of("first"), 0));
  ASSERT_TRUE(wb->write_at(bytes_of("second"), 0));
  EXPECT_EQ(sink->finalize(c).value(), dest / "same.bin");
  EXPECT_EQ(other->finalize(c).value(), dest / "same (1).bin");
  EXPECT_EQ(read_text(dest / "same.bin"), "first");
  EXPECT_EQ(read_text(dest / "same (1).bin"), "second");

  // One receive part way, its journal on disk: a second receive of another file of that name,
  // and one of the same file while the first holds it, both work under the next name.
  const Components p{"part.bin"};
  auto held = begin_file(*sink, p, ma, "held");
  ASSERT_TRUE(held);
  for (const auto& m : {mb, ma}) {
    auto third = FolderSink::make(dest);
    third->set_program_folder_for_test(std::nullopt);
    ASSERT_TRUE(third->reserve(p, m));
    EXPECT_EQ(third->reserved_path(p).value(), dest / "part (1).bin");
    EXPECT_EQ(journal_marked_count(*third->load_journal(p, m).value()), 0u);
  }
  // Once the first receive is over (its sink gone), the same file takes its partial over.
  held.reset();
  sink.reset();
  auto later = FolderSink::make(dest);
  later->set_program_folder_for_test(std::nullopt);
  ASSERT_TRUE(later->reserve(p, ma));
  EXPECT_EQ(later->reserved_path(p).value(), dest / "part.bin");
  EXPECT_EQ(journal_marked_count(*later->load_journal(p, ma).value()), 1u);
  std::string back(4, '\0');
  auto resumed = later->open_resume(p).value();
  ASSERT_EQ(resumed->read_at({reinterpret_cast<std::uint8_t*>(back.data()), back.size()}, 0).value(), 4u);
  EXPECT_EQ(back, "held");
}

// Files that only have the name of a working file ("X.nilvo", "Y.nilvo-resume" received
// earlier, a journal of other bytes) are someone's files: a receive of X, Y or Z leaves them as
// they are, byte for byte, and saves under the next numbered name. A journal of the very file
// whose partial is gone is the receive's own: the file starts over under its name.
TEST_F(SinkTest, FilesWithWorkingNamesAreLeftAsTheyAre) {
  fs::create_directories(dest);
  const std::string mine = "a received file that is named like a partial file";
  write_text(dest / "X.nilvo", mine);
  write_text(dest / "Y.nilvo-resume", "{\"name\":\"not a journal\"}");
  write_text(dest / "W.nilvo-resume.tmp", mine);
  {
    auto foreign = load_journal_at(dest / "Z", two_chunks("Z", 9));  // a journal of other bytes
    ASSERT_TRUE(journal_mark(*foreign, 1));
    ASSERT_TRUE(journal_flush(*foreign));
  }
  const std::string z_journal = read_text(dest / "Z.nilvo-resume");
  {
    auto own = load_journal_at(dest / "V", two_chunks("V", 3));
    ASSERT_TRUE(journal_mark(*own, 1));
    ASSERT_TRUE(journal_flush(*own));
  }
  for (const char* name : {"X", "Y", "Z", "W", "V"}) {
    SCOPED_TRACE(name);
    const Components c{name};
    const auto m = two_chunks(name, 3);
    ResumeJournalPtr journal;
    ASSERT_TRUE(begin_file(*sink, c, m, std::string("received ") + name, &journal));
    const bool own = std::string(name) == "V";
    EXPECT_EQ(journal_marked_count(*journal), 1u) << "only the chunk marked now";
    auto placed = sink->finalize(c);
    ASSERT_TRUE(placed) << placed.error().text;
    EXPECT_EQ(*placed, dest / (own ? std::string(name) : std::string(name) + " (1)"));
    EXPECT_EQ(read_text(*placed).substr(0, 10), std::string("received ") + name);
  }
  EXPECT_EQ(read_text(dest / "X.nilvo"), mine);
  EXPECT_EQ(read_text(dest / "Y.nilvo-resume"), "{\"name\":\"not a journal\"}");
  EXPECT_EQ(read_text(dest / "W.nilvo-resume.tmp"), mine);
  EXPECT_EQ(read_text(dest / "Z.nilvo-resume"), z_journal);
}

// What a receive that was killed before its first journal left (its partial file, and the
// journal's temporary file set aside) is taken over by the next receive of that name, which
// starts the file over there: no numbered copy and nothing left behind. The placed file has the
// mode of any other.
TEST_F(SinkTest, APartialAKilledReceiveLeftIsTakenOver) {
  for (const bool with_tmp : {false, true}) {
    SCOPED_TRACE(with_tmp ? "with the journal's temporary file" : "alone");
    const std::string name = with_tmp ? "t.bin" : "k.bin";
    const Components c{name};
    {
      auto killed = FolderSink::make(dest);
      killed->set_program_folder_for_test(std::nullopt);
      const auto m = two_chunks(name, 1);
      ASSERT_TRUE(killed->reserve(c, m));
      auto j = killed->load_journal(c, m).value();
      auto w = killed->open_fresh(c, m.size).value();
      ASSERT_TRUE(w->write_at(bytes_of("before the kill"), 0));
      if (with_tmp) journal_reserve(*j);
      j->reserved = false;  // a killed receive removes nothing
    }
    ASSERT_TRUE(fs::exists(dest / (name + ".nilvo")));
    ASSERT_EQ(fs::exists(dest / (name + ".nilvo-resume.tmp")), with_tmp);
    const auto m = two_chunks(name, 2);  // another file of that name, or the same: no journal tells
    ResumeJournalPtr journal;
    ASSERT_TRUE(begin_file(*sink, c, m, "after", &journal));
    auto placed = sink->finalize(c);
    ASSERT_TRUE(placed) << placed.error().text;
    EXPECT_EQ(*placed, dest / name);
    EXPECT_EQ(read_text(*placed).substr(0, 5), "after");
    EXPECT_EQ(fs::status(*placed).permissions() & fs::perms::sticky_bit, fs::perms::none);
    EXPECT_FALSE(fs::exists(dest / (name + ".nilvo")));
  }
}

// A partial moved away during the receive and something else put at its name (a link, another
// file): the received file is not placed, the receive says why, and what stands there stays.
// A hard link at the partial's name to a file elsewhere is not written into, with or without a
// journal of the file beside it.
TEST_F(SinkTest, OnlyThePartialWrittenIsPlacedOrReused) {
  fs::create_directories(dest);
  fs::create_directories(tmp.path() / "outside");
  const fs::path victim = tmp.path() / "outside" / "victim";
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link put in its place" : "a file put in its place");
    const std::string name = link ? "l.bin" : "j.bin";
    const Components c{name};
    ASSERT_TRUE(begin_file(*sink, c, two_chunks(name, 1), "received"));
    fs::rename(dest / (name + ".nilvo"), tmp.path() / "outside" / "moved");
    write_text(victim, "not yours");
    if (link) {
      fs::create_symlink(victim, dest / (name + ".nilvo"));
    } else {
      write_text(dest / (name + ".nilvo"), "junk");
    }
    auto placed = sink->finalize(c);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().text, "the partial file " + (dest / (name + ".nilvo")).string() +
                                       " is no longer the file received (it was moved or replaced during the "
                                       "transfer); the received file was not placed");
    EXPECT_FALSE(fs::exists(dest / name));
    EXPECT_EQ(fs::is_symlink(dest / (name + ".nilvo")), link);
    EXPECT_EQ(read_text(victim), "not yours");
  }
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "with a journal of the file" : "alone");
    const std::string name = journal ? "h2.bin" : "h1.bin";
    const auto m = two_chunks(name, 5);
    const fs::path linked = tmp.path() / "outside" / name;
    std::string outside(static_cast<std::size_t>(m.size), 'o');
    write_text(linked, outside);
    fs::create_hard_link(linked, dest / (name + ".nilvo"));
    if (journal) {
      auto j = load_journal_at(dest / name, m);
      ASSERT_TRUE(journal_mark(*j, 1));
      ASSERT_TRUE(journal_flush(*j));
    }
    const Components c{name};
    ASSERT_TRUE(begin_file(*sink, c, m, "received"));
    auto placed = sink->finalize(c);
    ASSERT_TRUE(placed) << placed.error().text;
    EXPECT_EQ(placed->filename(), fs::path(name).stem().string() + " (1).bin");
    EXPECT_EQ(read_text(*placed).substr(0, 8), "received");
    EXPECT_TRUE(read_text(linked) == outside) << "the linked file was written into";
    EXPECT_EQ(fs::hard_link_count(linked), 2u);
  }
}

// Before any peer is asked: a file where the folder should be, a folder that is not there yet
// (made when the first file comes), and the words of each destination failure.
TEST_F(SinkTest, TheReceiveFolderIsJudgedBeforeJoining) {
  write_text(tmp.path() / "file", "x");
  EXPECT_EQ(destination_folder_refusal(tmp.path() / "file"), "create dest dir: Not a directory (os error 20)");
  EXPECT_EQ(destination_folder_refusal(tmp.path() / "not" / "yet"), std::nullopt);
  EXPECT_EQ(destination_folder_refusal(tmp.path()), std::nullopt);
  ASSERT_TRUE(destination_free_bytes(tmp.path() / "not" / "yet")) << "the folder above it tells";
  // The same file system's free space, read twice: other programs write to it in between.
  const auto near = [](std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    constexpr std::uint64_t kSlack = std::uint64_t{256} << 20;
    return a && b && (*a > *b ? *a - *b : *b - *a) < kSlack;
  };
  EXPECT_TRUE(near(destination_free_bytes(tmp.path() / "not"), destination_free_bytes(tmp.path())));
  EXPECT_EQ(destination_space_shortfall(tmp.path(), 1), std::nullopt);
  const auto huge = destination_space_shortfall(tmp.path(), std::uint64_t{1} << 62);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->needed, std::uint64_t{1} << 62);
  EXPECT_TRUE(near(huge->free, destination_free_bytes(tmp.path())));

  struct Case {
    const char* error;
    std::optional<DiskFault> fault;
  } cases[] = {
      {"create partial: No space left on device (os error 28)", DiskFault::Full},
      {"write chunk: Disk quota exceeded (os error 122)", DiskFault::Full},
      {"create partial: Read-only file system (os error 30)", DiskFault::ReadOnly},
      {"destination folder: Permission denied (os error 13)", DiskFault::NoAccess},
      {"read chunk: early eof", std::nullopt},
      {"connect: timed out", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(disk_fault(c.error), c.fault) << c.error;
}

}  // namespace
}  // namespace nilvo::agent
