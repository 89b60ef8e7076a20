/*
 * Drives the resume journal, a small JSON sidecar recording which chunks of a partly received file
 * are present, through real files in a temporary folder. A journal is loaded against a manifest,
 * marks gather in memory, and a write follows once enough marks or enough time have built up; a
 * hook runs before the write and can stop it. Many tests load a second journal from the same path
 * to see what has reached the disk, since loading itself writes nothing. The last tests feed the
 * sidecar's field and record readers directly, without files.
 */
#include "agent/control/chunk_bitmap.hpp"
#include "agent/sink/resume_journal.hpp"
#include "agent/sink/sink.hpp"
#include "core/blake3_tree.hpp"
#include "core/crypto.hpp"
#include "core/integrity.hpp"
#include "core/strict_json.hpp"
#include "runtime/clock.hpp"
#include "runtime/events.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>

namespace nilvo::agent {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The size is an exact multiple of the chunk size, so the geometry agrees by construction. The
// root hash repeats one byte, which lets tests find it in the sidecar as "5a5a".
FileManifest manifest(std::int64_t chunks, std::int64_t chunk_size = 65536) {
  FileManifest m;
  m.name = "data.bin";
  m.chunk_size = chunk_size;
  m.chunk_count = chunks;
  m.size = chunks * chunk_size;
  m.root_hash.fill(0x5a);
  return m;
}

class JournalTest : public ::testing::Test {
 protected:
  // Must stay ahead of the two paths: members are initialised in declaration order, and both paths
  // are built from this folder.
  TempDir tmp;
  fs::path d = tmp.path() / "data.bin";
  fs::path journal = tmp.path() / "data.bin.nilvo-resume";
};

TEST_F(JournalTest, FlushEveryTable) {
  // The results follow 64 MiB divided by the chunk size, so 65536 gives 1024. The ends are held:
  // 100000000 would round down to 0 but gives 1, and 4096 would give 16384 but gives 8192.
  EXPECT_EQ(journal_flush_every(65'536), 1024u);
  EXPECT_EQ(journal_flush_every(1'048'576), 64u);
  EXPECT_EQ(journal_flush_every(67'108'864), 1u);
  EXPECT_EQ(journal_flush_every(100'000'000), 1u);
  EXPECT_EQ(journal_flush_every(4'096), 8192u);
}

TEST_F(JournalTest, RoundTripAfterInterruption) {
  const auto m = manifest(20, 67'108'864);  // flush_every 1: every mark is written
  auto j = load_journal_at(d, m);
  EXPECT_EQ(j->marked, 0u);
  EXPECT_FALSE(fs::exists(journal));  // nothing written at loading
  int syncs = 0;
  // The hook runs once for each write, so its counter shows how many writes took place: three new
  // marks, three runs.
  journal_set_pre_save(*j, [&] { ++syncs; return IoResultVoid{}; });
  for (int i : {0, 3, 19}) ASSERT_TRUE(journal_mark(*j, i));
  ASSERT_TRUE(journal_mark(*j, 3));  // marked twice: no change, no write
  EXPECT_EQ(syncs, 3);
  EXPECT_EQ(journal_marked_count(*j), 3u);
  // Twenty chunks have indices 0 to 19, so the count itself is already out of range. Marking
  // reports that as an error, while the lookup further down simply answers false for 20.
  EXPECT_EQ(journal_mark(*j, 20).error().text, "resume: mark index out of range");
  EXPECT_EQ(journal_mark(*j, -1).error().text, "resume: mark index out of range");

  // The member order of the sidecar.
  const auto text = read_text(journal);
  EXPECT_EQ(text.rfind("{\"name\":\"data.bin\",\"size\":", 0), 0u) << text;
  EXPECT_NE(text.find("\"chunkSize\":67108864,\"chunkCount\":20,\"rootHash\":\"5a5a"), std::string::npos);

  // A new attempt (interrupted transfer resumed) adopts it, keeping its key.
  auto again = load_journal_at(d, m);
  // The second object is built from the file alone, so its three marks and its key show what was
  // saved. An unchanged key is the sign of adoption, because a fresh start gets a new one.
  EXPECT_EQ(again->marked, 3u);
  EXPECT_EQ(again->mac_key, j->mac_key);
  EXPECT_TRUE(bitmap_is_marked(*again, 19));
  EXPECT_FALSE(bitmap_is_marked(*again, 1));
  EXPECT_FALSE(bitmap_is_marked(*again, 20));
  EXPECT_EQ(missing_chunks(journal_bitmap(*again), 20).size(), 17u);
}

// Rewrites one member of a valid journal.
std::string with_member(const std::string& text, const std::string& key, nlohmann::ordered_json v) {
  // The ordered JSON type keeps members in their places: a replaced value stays where it was, and
  // an unknown key is added at the end. The default type would sort them.
  auto j = nlohmann::ordered_json::parse(text);
  j[key] = std::move(v);
  return j.dump();
}

TEST_F(JournalTest, TornForgedOrForeignJournalsStartFresh) {
  const auto m = manifest(12, 67'108'864);
  {
    // Chunks of 64 MiB make each new mark a write, so the file is complete without a flush. Marks
    // 1 and 2 give the bitmap bytes 0x60 and 0x00.
    auto j = load_journal_at(d, m);
    ASSERT_TRUE(journal_mark(*j, 1));
    ASSERT_TRUE(journal_mark(*j, 2));
  }
  const std::string good = read_text(journal);
  ASSERT_EQ(load_journal_at(d, m)->marked, 2u);
  const std::string key_b64 = nlohmann::json::parse(good)["macKey"];

  // The MAC of an all-set bitmap under the journal's own key: a consistent forgery passes
  // (the MAC is no defence against someone who rewrites the file), a mismatching one does not.
  const std::vector<std::uint8_t> forged_bitmap{0xff, 0xf0};
  // Twelve chunks use two bytes, of which the last four bits are spare. 0xf0 leaves them clear,
  // while 0xf8 sets the first of them.
  const std::vector<std::uint8_t> over_bitmap{0xff, 0xf8};  // a bit at index 12
  auto key_bytes = core::base64_decode(key_b64).value();
  core::Hash32 key;
  // The copy has no bound of its own and relies on the decoded key being exactly as long as the
  // hash type.
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  // The MAC covers only the raw bitmap bytes, not the size, hash or name. A changed size therefore
  // leaves it valid, and the comparison with the manifest has to catch that row.
  const auto mac_of = [&](const std::vector<std::uint8_t>& b) {
    return core::hash_hex(core::blake3_keyed_hash(key, b));
  };

  struct Case {
    std::string name;
    std::string text;
  };
  auto replaced_bitmap = with_member(good, "haveBitmap", core::base64_encode(forged_bitmap));
  auto short_key = with_member(good, "macKey", core::base64_encode(std::vector<std::uint8_t>(31, 1)));
  auto long_key = with_member(good, "macKey", core::base64_encode(std::vector<std::uint8_t>(33, 1)));
  // Carries a MAC that fits the three bytes, so the length is what gets it refused: 12 chunks need
  // exactly two.
  auto too_long = with_member(with_member(good, "haveBitmap", core::base64_encode(std::vector<std::uint8_t>{0x60, 0, 0})),
                              "mac", mac_of({0x60, 0, 0}));
  auto high_bit = with_member(with_member(good, "haveBitmap", core::base64_encode(over_bitmap)), "mac",
                              mac_of(over_bitmap));
  auto upper_hex = good;
  upper_hex.replace(upper_hex.find("5a5a"), 4, "5A5A");
  auto other_size = with_member(good, "size", m.size + 1);
  auto other_root = with_member(good, "rootHash", std::string(64, '0'));
  // Drops the closing brace and appends a second "mac" with the value that is right for the stored
  // bitmap, so the repetition is the reason for refusal, not a wrong value.
  auto dup = good.substr(0, good.size() - 1) + ",\"mac\":\"" + mac_of({0x60, 0}) + "\"}";
  auto missing = nlohmann::ordered_json::parse(good);
  missing.erase("chunkSize");
  const std::vector<Case> cases = {
      {"torn", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"not json", "garbage"},
      {"trailing", good + "x"},
      {"bitmap swapped, mac stale", replaced_bitmap},
      {"31-byte key", short_key},
      {"33-byte key", long_key},
      {"bitmap too long", too_long},
      {"bit past the end", high_bit},
      {"uppercase hex", upper_hex},
      {"other size", other_size},
      {"other root", other_root},
      {"member twice", dup},
      {"member missing", missing.dump()},
  };
  for (const auto& c : cases) {
    write_text(journal, c.text);
    auto j = load_journal_at(d, m);
    EXPECT_EQ(j->marked, 0u) << c.name;
    // Zero marks alone would not prove a refusal, because an adopted journal may be empty too. The
    // differing key tells the two apart.
    EXPECT_NE(j->mac_key, key) << c.name;
    EXPECT_EQ(j->bitmap.size(), 2u) << c.name;
    EXPECT_EQ(read_text(journal), c.text) << "loading never rewrites: " << c.name;
  }

  // An extra member is skipped; an empty bitmap with a right MAC is adopted with its key.
  write_text(journal, with_member(good, "extra", 5));
  EXPECT_EQ(load_journal_at(d, m)->marked, 2u);
  write_text(journal, with_member(with_member(good, "haveBitmap", ""), "mac", mac_of({})));
  auto empty = load_journal_at(d, m);
  EXPECT_EQ(empty->marked, 0u);
  // The counterpart of the check in the loop: no marks again, but the old key shows that this
  // journal was taken over.
  EXPECT_EQ(empty->mac_key, key);
}

TEST_F(JournalTest, StaleChunkCountIsReported) {
  {
    auto j = load_journal_at(d, manifest(12, 67'108'864));
    ASSERT_TRUE(journal_mark(*j, 1));
  }
  auto m = manifest(12, 67'108'864);
  // Half the chunk size with twice the count keeps the same total, 12 x 64 MiB = 24 x 32 MiB.
  // Name, size and hash still agree and only the chunking differs, which gets a message instead of
  // a silent restart.
  m.chunk_size = 33'554'432;
  m.chunk_count = 24;
  // Has to exist before the load, since the message is produced while the journal is being read.
  runtime::EventRecorder recorder;
  auto j = load_journal_at(d, m);
  const auto err = recorder.text();
  EXPECT_EQ(j->marked, 0u);
  EXPECT_EQ(err,
            "[receiver] stale resume journal for data.bin: journaled at 12 chunks, this attempt's "
            "manifest has 24 (33554432-byte chunks) \xE2\x80\x94 restarting the file from zero\n");
}

TEST_F(JournalTest, WritePolicyHookFailureAndSymlinkedTemp) {
  runtime::VirtualClock clock;
  runtime::ClockScope on_clock(clock);  // the write rule's seconds pass in virtual time
  auto j = load_journal_at(d, manifest(3000));  // 64 KiB chunks: a write every 1024 marks
  // Marks 0 to 1022 are 1023 in number, one short of the write; the next one triggers it.
  for (int i = 0; i < 1023; ++i) ASSERT_TRUE(journal_mark(*j, i));
  EXPECT_FALSE(fs::exists(journal));
  ASSERT_TRUE(journal_mark(*j, 1023));
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_EQ(load_journal_at(d, manifest(3000))->marked, 1024u);

  // Five seconds after the last write the next new mark is written at once (not sooner);
  // marking an already marked chunk writes nothing, however long ago the last write was.
  clock.advance(std::chrono::milliseconds(4999));
  // At 4999 ms the mark is kept in memory only, so the copy read from disk still has 1024.
  ASSERT_TRUE(journal_mark(*j, 1500));
  EXPECT_EQ(load_journal_at(d, manifest(3000))->marked, 1024u);
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(journal_mark(*j, 5));
  EXPECT_EQ(load_journal_at(d, manifest(3000))->marked, 1024u);
  // The first new mark after the wait writes the whole bitmap, so the earlier mark 1500 goes out
  // with it: 1024 + 2 = 1026.
  ASSERT_TRUE(journal_mark(*j, 2000));
  EXPECT_EQ(load_journal_at(d, manifest(3000))->marked, 1026u);
  {
    // The two fields are read directly instead of through a journal function, so the test takes
    // the lock itself.
    std::lock_guard lock(j->lock);
    EXPECT_EQ(j->since_flush, 0u);
    EXPECT_EQ(j->last_flush, clock.now());
  }

  // A failing pre-write hook (the partial file could not be forced to disk) leaves the file alone.
  journal_set_pre_save(*j, [] { return IoResultVoid(std::unexpected(core::IoError::other("sync failed"))); });
  // No mark is waiting at this point, yet the hook still runs: an explicit flush does not skip the
  // write for lack of changes. The hook's error comes back unaltered, and the marks in memory are
  // kept.
  EXPECT_EQ(journal_flush(*j).error().text, "sync failed");
  EXPECT_EQ(journal_marked_count(*j), 1026u);
  EXPECT_EQ(load_journal_at(d, manifest(3000))->marked, 1026u);

  // Clears the failing hook; otherwise the flush below would stop at its error and never reach the
  // link.
  journal_set_pre_save(*j, nullptr);
  // The temporary file keeps the next write's space set aside, without a length.
  EXPECT_EQ(fs::file_size(tmp.path() / "data.bin.nilvo-resume.tmp"), 0u);
  const fs::path target = tmp.path() / "target";
  write_text(target, "keep");
  // The temporary file outlives each write, so it has to go first: creating a link fails where a
  // name already exists.
  fs::remove(tmp.path() / "data.bin.nilvo-resume.tmp");  // a link in its place
  fs::create_symlink(target, tmp.path() / "data.bin.nilvo-resume.tmp");
  EXPECT_EQ(journal_flush(*j).error().text,
            "refusing to follow a symlink in the destination: " +
                (tmp.path() / "data.bin.nilvo-resume.tmp").string());
  EXPECT_EQ(read_text(target), "keep");

  // A file that is already gone counts as removed, not as an error.
  EXPECT_TRUE(remove_file_if_exists(tmp.path() / "nothing-here"));
}

// A finished file's journal goes with it, whatever stood at its path when the file began (an
// adopted journal, one that was refused, none) and whether it was written since: nothing of it
// is left beside the file.
TEST_F(JournalTest, RemovalLeavesNoJournalWhateverStoodThere) {
  // With 64 KiB chunks a single mark does not fill the write quota, so the cases that need a file
  // on disk flush explicitly.
  const auto m = manifest(4);
  enum class Before { nothing, adopted, refused };
  struct Case {
    Before before;
    bool flushed;
  };
  for (const Case c : {Case{Before::nothing, false}, Case{Before::nothing, true}, Case{Before::adopted, false},
                       Case{Before::adopted, true}, Case{Before::refused, false}, Case{Before::refused, true}}) {
    const std::string what = std::to_string(static_cast<int>(c.before)) + (c.flushed ? " flushed" : "");
    // Each case starts from an empty path; removing a journal that is not there returns false and
    // does not throw.
    fs::remove(journal);
    if (c.before == Before::adopted) {
      auto earlier = load_journal_at(d, m);
      ASSERT_TRUE(journal_mark(*earlier, 1));
      ASSERT_TRUE(journal_flush(*earlier));
    } else if (c.before == Before::refused) {
      write_text(journal, "{not a journal");
    }
    auto j = load_journal_at(d, m);
    // Confirms that the starting state took effect: only the adopted journal brings its one mark
    // along, and the refused text counts as nothing.
    EXPECT_EQ(j->marked, c.before == Before::adopted ? 1u : 0u) << what;
    if (c.flushed) {
      ASSERT_TRUE(journal_mark(*j, 2));
      ASSERT_TRUE(journal_flush(*j));
    }
    ASSERT_TRUE(journal_remove(*j)) << what;
    EXPECT_FALSE(fs::exists(journal)) << what;
    // Removal can be repeated: with the file already gone, it still succeeds.
    EXPECT_TRUE(journal_remove(*j)) << what << ": a second removal";
  }
}

TEST_F(JournalTest, ZeroChunkFile) {
  FileManifest m = manifest(0);
  m.size = 0;
  auto j = load_journal_at(d, m);
  EXPECT_TRUE(j->bitmap.empty());
  // None of none is complete from the start, so an empty file needs no mark. Index 0 is then out
  // of range as well.
  EXPECT_TRUE(journal_complete(*j));
  EXPECT_FALSE(journal_mark(*j, 0));
}

TEST_F(JournalTest, SinkInstallsPartialSyncBeforeJournalWrites) {
  auto sink = FolderSink::make(tmp.path() / "dest");
  sink->set_program_folder_for_test(std::nullopt);
  const auto m = manifest(4, 67'108'864);
  // Reserving comes first: the journal opens only for a path the sink has reserved, as the refusal
  // of "other.bin" shows.
  ASSERT_TRUE(sink->reserve({"data.bin"}, m));
  EXPECT_EQ(open_resume_journal(*sink, {"other.bin"}, m).error().text, "destination was not reserved");
  auto j = open_resume_journal(*sink, {"data.bin"}, m).value();
  EXPECT_EQ(j->journal_path, tmp.path() / "dest" / "data.bin.nilvo-resume");
  auto w = sink->open_fresh({"data.bin"}, m.size).value();
  // Guards the direct read of the hook. Being declared last, the guard is released before the
  // journal it locks is let go.
  std::lock_guard lock(j->save_lock);
  EXPECT_TRUE(static_cast<bool>(j->pre_save));
}

TEST(SidecarFields, Base64AndHashTexts) {
  struct Case {
    std::string json;  // the JSON value handed to the reader
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // "QQ==" carries 010000 010000, that is 0x41 and four zero bits left over. In "QR==" the last
  // symbol is 010001, so a leftover bit is set and the text is refused, which leaves one accepted
  // spelling for each byte string.
  const std::vector<Case> b64 = {
      {"\"QQ==\"", std::vector<std::uint8_t>{0x41}},
      {"\"\"", std::vector<std::uint8_t>{}},
      {"\"QQ\"", std::nullopt},      // padding left out
      {"\"QR==\"", std::nullopt},    // stray low bits in the last symbol
      {"\"QQ=A\"", std::nullopt},    // a symbol after padding
      {"\"-_8=\"", std::nullopt},    // URL-safe alphabet
      {"[65]", std::nullopt},
  };
  for (const auto& c : b64) {
    auto v = core::parse_json_strict(c.json).value();
    auto got = b64_bytes_field(v);
    EXPECT_EQ(got.has_value(), c.bytes.has_value()) << c.json;
    if (got && c.bytes) {
      EXPECT_EQ(*got, *c.bytes) << c.json;
    } else if (!got) {
      EXPECT_FALSE(got.error().message.empty()) << c.json;
    }
  }
  // The rows above only ask whether an error has some text; this one fixes the wording for a value
  // of the wrong type.
  EXPECT_EQ(b64_bytes_field(core::parse_json_strict("[1,2]").value()).error().message,
            "invalid type: sequence, expected a string");

  const std::string good(64, 'a');
  std::string upper = good;
  upper[10] = 'A';
  std::string not_hex = good;
  not_hex[3] = 'g';
  // A wrong length and an uppercase digit share one message, while a lowercase letter outside a to
  // f gets the other.
  const std::vector<std::pair<std::string, std::string>> hashes = {
      {upper, "invalid hash: want 64 lowercase hex chars"},
      {not_hex, "invalid hash: not hex"},
      {std::string(63, 'a'), "invalid hash: want 64 lowercase hex chars"},
      {std::string(65, 'a'), "invalid hash: want 64 lowercase hex chars"},
  };
  for (const auto& [text, error] : hashes) {
    auto v = core::parse_json_strict("\"" + text + "\"").value();
    EXPECT_EQ(hash_hex_value(v).error().message, error) << text;
  }
  auto ok = hash_hex_value(core::parse_json_strict("\"" + good + "\"").value());
  ASSERT_TRUE(ok);
  // Two digits make one byte, so the leading "aa" becomes 0xaa.
  EXPECT_EQ((*ok)[0], 0xaa);
}

TEST(SidecarFields, RecordForms) {
  const std::string mac(64, '0');
  const std::string root(64, '5');
  // The positional form is read like the object form.
  auto arr = read_sidecar("[\"f\",3,65536,1,\"" + root + "\",\"gA==\",\"\",\"" + mac + "\"]");
  ASSERT_TRUE(arr) << arr.error().text();
  // "gA==" decodes to 0x80, the bit of chunk 0. The array carries no member names, so each value's
  // place decides its meaning: the bitmap comes sixth, right after the root hash.
  EXPECT_EQ(arr->bitmap, (std::vector<std::uint8_t>{0x80}));
  EXPECT_EQ(arr->chunk_size, 65536u);
  // Ending before the bitmap.
  auto short_arr = read_sidecar("[\"f\",3,65536,1,\"" + root + "\"]");
  // Must stop the test if the record was accepted, because the next line reads the error, which
  // exists only on failure.
  ASSERT_FALSE(short_arr);
  EXPECT_EQ(short_arr.error().message, "invalid length 5, expected struct Sidecar with 8 elements");
  // A bitmap given as numbers.
  auto numbers = read_sidecar("{\"name\":\"f\",\"size\":3,\"chunkSize\":65536,\"chunkCount\":1,\"rootHash\":\"" +
                              root + "\",\"haveBitmap\":[128],\"macKey\":\"\",\"mac\":\"" + mac + "\"}");
  ASSERT_FALSE(numbers);
  EXPECT_EQ(numbers.error().message, "invalid type: sequence, expected a string");
  // A value that is neither an object nor an array is refused as a whole, and the message names
  // the type found.
  EXPECT_EQ(read_sidecar("5").error().message, "invalid type: integer `5`, expected struct Sidecar");
}

}  // namespace
}  // namespace nilvo::agent
