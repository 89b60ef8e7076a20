/*
 * Pins the settings record's exact JSON text, the reader's error messages, migration and patching,
 * then the store that keeps the record on disk. The format tests work on values in memory, while
 * the store tests share a fixture that points the configuration root and the machine defaults at a
 * private temporary directory through environment variables. The active account is process-wide
 * state: setting it moves the profile directory, and with it the file that loads and saves use, so
 * the fixture clears it before and after a test. Many expectations compare whole texts or whole
 * records, so a changed key order or layout shows up here.
 */
#include "settings/app_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "core/atomic_file.hpp"
#include "core/format_bytes.hpp"
#include "core/userdirs.hpp"

namespace nilvo::settings {
namespace {
namespace fs = std::filesystem;

// --- record format ----------------------------------------------------------------------------

std::string reread(std::string_view text) {
  // Folds both outcomes into one string, so that a table row can expect either the compact rewrite
  // of an accepted text or the message of a refused one.
  auto s = read_settings_file(text);
  return s ? settings_to_json(*s) : "error: " + s.error().text();
}

// Absent fields are left out of the output altogether, so an empty record is `{}` in both layouts,
// with no line break even in the indented one.
TEST(SettingsFormat, WritersFollowDeclarationOrderAndLayouts) {
  AppSettings empty;
  EXPECT_EQ(settings_to_json(empty), "{}");
  EXPECT_EQ(settings_to_pretty_json(empty), "{}");
  EXPECT_EQ(read_settings_file("{}").value(), empty);

  AppSettings one;
  one.settings_rev = 1;
  EXPECT_EQ(settings_to_json(one), R"({"settings_rev":1})");
  EXPECT_EQ(settings_to_pretty_json(one), "{\n  \"settings_rev\": 1\n}");

  // The fields are assigned in another order than the output shows: `hw_bench` is set first and
  // written last, `settings_rev` the reverse. The record's order decides, not the order of
  // assignment.
  AppSettings s;
  // Below the record's own level the keys come out sorted, because `nlohmann::json` keeps an
  // object in a sorted map: z, a go in and a, z come out, likewise y, b and b, y.
  s.hw_bench = nlohmann::json::parse(R"({"z":1,"a":{"y":[],"b":2}})");
  s.selected_ifaces = std::vector<std::string>{"10.0.0.2", "fe80::1"};
  // A whole number in a double field is written with its fraction, `50.0`, while integer fields
  // such as `settings_rev` stay bare.
  s.bandwidth_mbps = 50;
  s.theme = "blue\t\"x\"/é";
  s.relay = false;
  s.settings_rev = 4294967295u;
  EXPECT_EQ(settings_to_json(s),
            R"({"settings_rev":4294967295,"relay":false,"selected_ifaces":["10.0.0.2","fe80::1"],)"
            R"("bandwidth_mbps":50.0,"theme":"blue\t\"x\"/é","hw_bench":{"a":{"b":2,"y":[]},"z":1}})");
  EXPECT_EQ(settings_to_pretty_json(s),
            "{\n"
            "  \"settings_rev\": 4294967295,\n"
            "  \"relay\": false,\n"
            "  \"selected_ifaces\": [\n"
            "    \"10.0.0.2\",\n"
            "    \"fe80::1\"\n"
            "  ],\n"
            "  \"bandwidth_mbps\": 50.0,\n"
            "  \"theme\": \"blue\\t\\\"x\\\"/é\",\n"
            "  \"hw_bench\": {\n"
            "    \"a\": {\n"
            "      \"b\": 2,\n"
            "      \"y\": []\n"
            "    },\n"
            "    \"z\": 1\n"
            "  }\n"
            "}");
  EXPECT_EQ(read_settings_file(settings_to_pretty_json(s)).value(), s);
  EXPECT_EQ(read_settings_file(settings_to_json(s)).value(), s);

  // JSON has no NaN, so it is written as null, and null reads back as an absent field. This value
  // therefore does not survive a round trip, and the check looks at the field instead of comparing
  // records.
  AppSettings nan;
  nan.bandwidth_mbps = NAN;
  EXPECT_EQ(settings_to_json(nan), R"({"bandwidth_mbps":null})");
  EXPECT_FALSE(read_settings_file(settings_to_json(nan))->bandwidth_mbps);
}

// Rows that are accepted show what the reader tolerates: null means absent, names match by case,
// unknown keys are skipped, an integer widens to a double, and a word outside the closed sets
// ("AES") is kept as it stands. An array fills the fields by position. A repeated field is refused
// even when its first value was null, but inside `hw_bench` the last value wins. Columns count
// from 1 and point at the last character read: in the first duplicate row the second `"theme"`
// covers columns 14 to 20, hence 20.
TEST(SettingsFormat, ReaderTable) {
  struct Case {
    std::string_view in;
    std::string_view want;  // compact rewrite, or "error: " + text
  } cases[] = {
      {R"({"theme":null,"relay":null,"hw_bench":null})", "{}"},
      {R"({"Theme":"dark","other":[1,{"x":null}]})", "{}"},
      {R"({"theme":"blue","cipher":"AES"})", R"({"cipher":"AES","theme":"blue"})"},
      {R"({"bandwidth_mbps":50})", R"({"bandwidth_mbps":50.0})"},
      {R"({"settings_rev":4294967295})", R"({"settings_rev":4294967295})"},
      {R"({"hw_bench":"x"})", R"({"hw_bench":"x"})"},
      {R"({"hw_bench":7})", R"({"hw_bench":7})"},
      {R"({"hw_bench":{"k":1,"k":2}})", R"({"hw_bench":{"k":2}})"},
      {"[1]", R"({"settings_rev":1})"},
      {"[null,\"de\"]", R"({"language":"de"})"},
      {"{\"theme\":\"dark\"} \n\t", R"({"theme":"dark"})"},
      {R"({"theme":"a","theme":"b"})", "error: duplicate field `theme` at line 1 column 20"},
      {R"({"theme":null,"theme":"b"})", "error: duplicate field `theme` at line 1 column 21"},
      {R"({"relay":"true"})", "error: invalid type: string \"true\", expected a boolean at line 1 column 15"},
      {R"({"s3_parallelism":8.0})", "error: invalid type: floating point `8.0`, expected u64 at line 1 column 21"},
      {R"({"settings_rev":-1})", "error: invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"({"settings_rev":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"selected_ifaces":["a",null]})",
       "error: invalid type: null, expected a string at line 1 column 28"},
      {R"("x")", "error: invalid type: string \"x\", expected struct AppSettings at line 1 column 3"},
      {"7", "error: invalid type: integer `7`, expected struct AppSettings at line 1 column 1"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"{\"theme\":\"dark\"} x", "error: trailing characters at line 1 column 18"},
      {"{\"theme\":\"dark\",}", "error: trailing comma at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread(c.in), c.want) << c.in;

  // The text is left without its closing bracket so that two endings can be tried: 43 positional
  // values are accepted, and a 44th is refused. `rfind(..., 0) == 0` is a prefix test, which
  // leaves the column out of the comparison.
  std::string long_array = "[";
  for (int i = 0; i < 43; ++i) long_array += i ? ",null" : "null";
  EXPECT_EQ(reread(long_array + "]"), "{}");
  EXPECT_EQ(reread(long_array + ",null]").rfind("error: trailing characters", 0), 0u);
}

TEST(SettingsFormat, ParseSecurityProfile) {
  EXPECT_EQ(parse_security_profile("simple"), SecurityProfile::Simple);
  EXPECT_EQ(parse_security_profile("standard"), SecurityProfile::Standard);
  EXPECT_EQ(parse_security_profile("paranoid"), SecurityProfile::Paranoid);
  // A word that does not match gives none and no fallback level, so a caller has to decide what an
  // unknown word means.
  for (std::string_view bad : {"Standard", "standard ", "", "PARANOID"}) {
    EXPECT_EQ(parse_security_profile(bad), std::nullopt) << bad;
  }
}

TEST(SettingsFormat, MigrateAndWindowsPath) {
  // A missing revision and 0 are treated alike: exactly "auto" is dropped and the revision becomes
  // 1. At revision 1 the same "auto" stays, which is why the revision has to be stored once
  // migration has run. A higher revision, 7, is not lowered.
  struct Case {
    std::optional<std::uint32_t> rev;
    std::optional<std::string> mode;
    std::optional<std::string> want_mode;
    std::uint32_t want_rev;
  } cases[] = {
      {std::nullopt, "auto", std::nullopt, 1}, {0, "auto", std::nullopt, 1},
      {1, "auto", "auto", 1},                  {std::nullopt, "Auto", "Auto", 1},
      {std::nullopt, "auto ", "auto ", 1},     {7, std::nullopt, std::nullopt, 7},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.settings_rev = c.rev;
    s.cloud_http_mode = c.mode;
    migrate_settings(s);
    EXPECT_EQ(s.cloud_http_mode, c.want_mode);
    EXPECT_EQ(s.settings_rev, c.want_rev);
  }
  // The former hub address is replaced only when it matches in full; with a slash added, on a
  // record that is at revision 1 by then, it stays.
  AppSettings s;
  s.signal = std::string(kFormerSignalUrl);
  migrate_settings(s);
  EXPECT_EQ(s.signal, std::string(kDefaultSignalUrl));
  s.signal = std::string(kFormerSignalUrl) + "/";
  migrate_settings(s);
  EXPECT_EQ(s.signal, std::string(kFormerSignalUrl) + "/");
  // Migration replaces a stored hub but does not fill in a missing one.
  AppSettings none;
  migrate_settings(none);
  EXPECT_FALSE(none.signal);

  // The normal form used to compare folders: slashes become backslashes, ASCII letters are
  // lowered, and separators at the end go, two of them in the last case. A letter outside ASCII,
  // É, keeps its case.
  EXPECT_EQ(windows_path("C:\\"), "c:");
  EXPECT_EQ(windows_path("C:/Program Files/"), "c:\\program files");
  EXPECT_EQ(windows_path("D:\\É\\\\"), "d:\\É");
}

// A partial change laid over a record: nulls skipped, unknown members dropped, a member of the
// wrong kind (or out of range) fails the whole patch, the base itself untouched.
TEST(SettingsFormat, PartialChangeOverARecord) {
  AppSettings base;
  base.settings_rev = 3;
  base.theme = "dark";
  base.relay = true;
  struct Case {
    std::string patch;
    std::string result;  // the record's JSON, or "error: " and the refusal
  } cases[] = {
      {R"({})", R"({"settings_rev":3,"relay":true,"theme":"dark"})"},
      {R"({"theme":null,"no_such":1})", R"({"settings_rev":3,"relay":true,"theme":"dark"})"},
      {R"({"relay":false,"bandwidth_mbps":50,"language":"fr"})",
       R"({"settings_rev":3,"language":"fr","relay":false,"bandwidth_mbps":50.0,"theme":"dark"})"},
      {R"({"settings_rev":4294967295})", R"({"settings_rev":4294967295,"relay":true,"theme":"dark"})"},
      {R"({"hw_bench":{"b":1,"a":[2]}})", R"({"settings_rev":3,"relay":true,"theme":"dark","hw_bench":{"a":[2],"b":1}})"},
      {R"([1])", "error: the settings patch must be a JSON object"},
      {R"("x")", "error: the settings patch must be a JSON object"},
      {R"(null)", "error: the settings patch must be a JSON object"},
      {R"({"relay":"yes"})", R"(error: settings: invalid type: string "yes", expected a boolean)"},
      {R"({"speedtest_secs":1.5})", "error: settings: invalid type: floating point `1.5`, expected u64"},
      {R"({"settings_rev":-1})", "error: settings: invalid value: integer `-1`, expected u32"},
      {R"({"settings_rev":4294967296})", "error: settings: invalid value: integer `4294967296`, expected u32"},
  };
  // A row whose text is not JSON stops here, so the refusals below come from the field reader.
  // They carry no line or column, unlike those of `read_settings_file`, because the patch arrives
  // as a parsed value.
  for (const auto& c : cases) {
    auto patch = core::parse_json_strict(c.patch);
    ASSERT_TRUE(patch) << c.patch;
    auto merged = read_app_settings(base, *patch);
    EXPECT_EQ(merged ? settings_to_json(*merged) : "error: " + merged.error(), c.result) << c.patch;
  }
  EXPECT_EQ(settings_to_json(base), R"({"settings_rev":3,"relay":true,"theme":"dark"})");
}

// A three-way merge: a field is taken from `after` only where it differs from `before`, otherwise
// the file's value stands. So `theme` stays "light" although both copies say "dark", the revision
// stays 2, and the `security_profile` that neither copy knows survives. Without `before`, a save
// from a stale copy would undo the other program's writes.
TEST(SettingsFormat, OnlyChangedFieldsAreLaidOver) {
  AppSettings file;  // what another program wrote meanwhile
  file.settings_rev = 2;
  file.theme = "light";
  file.bandwidth_mbps = 40;
  file.security_profile = "paranoid";
  AppSettings before;  // the copy a front end loaded
  before.settings_rev = 1;
  before.theme = "dark";
  before.bandwidth_mbps = 10;
  before.cloud_http_mode = "http1";
  AppSettings after = before;
  after.bandwidth_mbps = 25;        // changed: laid over the file's 40
  after.cloud_http_mode.reset();    // changed to absent: removed from the file
  after.language = "de";            // new: added
  apply_changed_fields(file, before, after);
  EXPECT_EQ(settings_to_json(file),
            R"({"settings_rev":2,"language":"de","bandwidth_mbps":25.0,"theme":"light","security_profile":"paranoid"})");
  // The file's "light" differs from the "dark" in both copies, yet a difference from the file is
  // not a change.
  apply_changed_fields(file, after, after);  // nothing changed: nothing moves
  EXPECT_EQ(file.theme, "light");
}

// --- the store --------------------------------------------------------------------------------

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = core::make_private_temp_dir(fs::temp_directory_path(), "nilvo-settings-");
    ASSERT_TRUE(d);
    tmp_ = *d;
    root_ = tmp_ / "root";
    fs::create_directories(root_);
    fs::create_directories(tmp_ / "machine");
    ::setenv("NILVO_CONFIG_ROOT", root_.c_str(), 1);
    ::setenv("NILVO_MACHINE_DEFAULTS_DIR", (tmp_ / "machine").c_str(), 1);
    // These variables name further places where defaults are looked for, so values from the
    // surrounding environment could change what a test loads. The tests about those places set
    // them on their own.
    for (const char* v : {"ProgramData", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
      ::unsetenv(v);
    }
    core::set_active_account(std::nullopt);
  }
  void TearDown() override {
    core::set_active_account(std::nullopt);
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::unsetenv("NILVO_MACHINE_DEFAULTS_DIR");
    // The environment outlives the test, so variables a test set would reach the next one in this
    // process.
    for (const char* v : {"ProgramData", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
      ::unsetenv(v);
    }
    fs::remove_all(tmp_);
  }
  static void put(const fs::path& p, std::string_view text) {
    // Lets a test write into a profile directory that no save has created yet.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A missing file becomes a text of its own, so a comparison fails with a readable message
  // instead of dereferencing an empty result.
  static std::string get(const fs::path& p) {
    auto t = core::read_file_text(p);
    return t ? *t : "(missing)";
  }
  // Worked out anew on every call, because `profile_dir` follows the active account: after
  // `set_active_account` the same call names another file.
  fs::path settings_file() const { return *core::profile_dir() / "gui_settings.json"; }
  // `root_` doubles as the signed-out profile's directory. The machine defaults lie beside it
  // under `tmp_`, so the two sources cannot be mistaken for each other.
  fs::path tmp_, root_;
};

TEST_F(SettingsStore, EmptyProfileGivesRevisionOne) {
  auto loaded = load_settings();
  // Two layers: the outer value says the load did not fail, the inner one whether there was a
  // file. Both have to be tested before the record is reached.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);  // no file
  AppSettings want;
  want.settings_rev = 1;
  EXPECT_EQ(load_settings_with_defaults(), want);
}

TEST_F(SettingsStore, UserFileWinsWholeAndIsMigrated) {
  put(tmp_ / "machine" / "defaults.json", R"({"theme":"dark","language":"de"})");
  // No revision is stored here, so loading runs the first migration: the former hub is swapped and
  // "auto" is dropped, in the loaded record.
  put(settings_file(),
      std::string(R"({"signal":")") + std::string(kFormerSignalUrl) + R"(","cloud_http_mode":"auto"})");
  auto loaded = load_settings();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->signal, std::string(kDefaultSignalUrl));
  EXPECT_FALSE((*loaded)->cloud_http_mode);
  EXPECT_EQ((*loaded)->settings_rev, 1u);
  AppSettings with_defaults = load_settings_with_defaults();
  EXPECT_EQ(with_defaults, **loaded);
  EXPECT_FALSE(with_defaults.theme);  // defaults never show through a user file
}

// Text that does not parse is not a load error: it gives a present, empty record at revision 1.
// One field of the wrong kind, `relay` as a number, is enough to set the whole file aside. A
// locked profile, by contrast, makes the load fail.
TEST_F(SettingsStore, RejectedFileLoadsAsEmptyRecord) {
  for (std::string_view bad : {"not json", "", R"({"relay":1})", R"({"a":1} x)"}) {
    put(settings_file(), bad);
    auto loaded = load_settings();
    ASSERT_TRUE(loaded && *loaded) << bad;
    AppSettings want;
    want.settings_rev = 1;
    EXPECT_EQ(**loaded, want);
    EXPECT_EQ(load_settings_with_defaults(), want);
    EXPECT_EQ(get(settings_file()), bad);  // left on disk until the next save
  }
}

TEST_F(SettingsStore, MachineDefaultsOrder) {
  fs::path program_data = tmp_ / "pd";
  ::setenv("ProgramData", program_data.c_str(), 1);
  // Both places hold a file, and the one under `ProgramData` is asked first. A file that is
  // refused does not end the search, as the last step shows.
  put(tmp_ / "machine" / "defaults.json", R"({"theme":"machine"})");
  put(program_data / "nilvo" / "defaults.json", R"({"theme":"pd","cloud_http_mode":"auto"})");
  AppSettings s = load_settings_with_defaults();
  EXPECT_EQ(s.theme, "pd");
  EXPECT_FALSE(s.cloud_http_mode);  // migrated
  EXPECT_EQ(s.settings_rev, 1u);
  EXPECT_FALSE(fs::exists(settings_file()));  // defaults are never written to the user's file

  put(program_data / "nilvo" / "defaults.json", R"({"theme":5})");  // rejected: next place
  EXPECT_EQ(load_settings_with_defaults().theme, "machine");
}

TEST_F(SettingsStore, ProgramFilesTest) {
  fs::path pf = tmp_ / "Program Files";
  // The variable will say "Program Files" and the folder says "PROGRAM FILES", so the match has to
  // ignore case.
  fs::path app = tmp_ / "PROGRAM FILES" / "App";
  put(app / "defaults.json", R"({"language":"fr"})");
  put(pf / "defaults.json", R"({"language":"xx"})");
  // Shares its first characters with the program folder, so a bare prefix comparison would accept
  // it; a separator has to follow the matched part.
  fs::path extra = tmp_ / "Program Files Extra" / "App";
  put(extra / "defaults.json", R"({"language":"yy"})");

  EXPECT_FALSE(program_folder_defaults(app));  // no variable set
  ::setenv("ProgramFiles", pf.c_str(), 1);
  auto d = program_folder_defaults(app);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->language, "fr");
  EXPECT_FALSE(program_folder_defaults(pf));     // the folder itself does not pass
  EXPECT_FALSE(program_folder_defaults(extra));  // a longer name is not below it
  ::setenv("ProgramFiles", "", 1);
  ::setenv("ProgramW6432", (pf.string() + "/").c_str(), 1);  // trailing slash matches too
  EXPECT_TRUE(program_folder_defaults(app));
}

TEST_F(SettingsStore, SaveWritesIndentedFileAndMetadata) {
  AppSettings s;
  save_settings(s);
  // Saving adds no revision of its own: the record is written as given, and the revision comes
  // from migration at load.
  EXPECT_EQ(get(settings_file()), "{}");

  core::set_active_account("alice");
  s.settings_rev = 1;
  s.signal = "wss://hub.example/ws";
  save_settings(s);
  EXPECT_EQ(get(settings_file()), "{\n  \"settings_rev\": 1,\n  \"signal\": \"wss://hub.example/ws\"\n}");
  fs::path meta = *core::profile_dir() / "profile.meta.json";
  // A signed-in save also records the hub in the profile's metadata, beside the settings file.
  EXPECT_NE(get(meta).find("wss://hub.example/ws"), std::string::npos);

  // Removed first, so that finding it after the next save could only mean that this save wrote it.
  fs::remove(meta);
  s.signal = "";
  save_settings(s);
  EXPECT_FALSE(fs::exists(meta));  // empty signal leaves the metadata alone
  auto loaded = load_settings();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->signal, "");
}

// The window saves on the blocking pool: a save that ends after the user picked other units must
// not set the units it wrote back as the process's rule.
TEST_F(SettingsStore, AFinishingSaveLeavesTheUnitsInUseAlone) {
  core::set_active_account("alice");
  auto& cell = core::storage_units_mode();
  // The cell belongs to the process and the fixture does not reset it, so the test keeps the old
  // value and puts it back at the end.
  const auto before = cell.load();
  cell.store(static_cast<std::uint8_t>(core::StorageUnits::Binary));  // the user's newer pick
  AppSettings older;
  // The record differs from the pick in the cell, so a save that applied what it wrote would be
  // seen below.
  older.storage_units = "gb";
  ASSERT_TRUE(write_settings(older));
  EXPECT_EQ(cell.load(), static_cast<std::uint8_t>(core::StorageUnits::Binary));
  cell.store(before);
}

TEST_F(SettingsStore, LockedProfileIsNeverOverwritten) {
  core::set_active_account("bob");
  fs::path dir = *core::profile_dir();
  // A sealed record that cannot be opened without the key.
  std::string sealed = "NVP1";
  // The zero bytes are appended by count, because a string built from a literal would end at the
  // first of them.
  sealed += std::string(4, '\0') + std::string(60, 'x');
  put(settings_file(), sealed);
  auto loaded = load_settings();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is_locked());
  // Unlike a file that does not parse, which gives revision 1, a locked one gives the bare record.
  EXPECT_EQ(load_settings_with_defaults(), AppSettings{});  // no revision either

  AppSettings s;
  s.signal = "wss://hub.example/ws";
  save_settings(s);
  EXPECT_EQ(get(settings_file()), sealed);
  // The refusal covers the metadata as well: the hub of a save that was turned down is not
  // recorded there.
  EXPECT_FALSE(fs::exists(dir / "profile.meta.json"));

  // Marked sealed, no key, plain file: locked as well, and a save writes nothing.
  put(dir / ".sealed", "{}");
  put(settings_file(), R"({"theme":"dark"})");
  EXPECT_FALSE(load_settings());
  save_settings(s);
  EXPECT_EQ(get(settings_file()), R"({"theme":"dark"})");
  EXPECT_FALSE(fs::exists(dir / "profile.meta.json"));
}

// The hub, the security level and the units belong to the machine: a signed-in profile without
// them takes the signed-out profile's (over the machine defaults), its own win, and its saves keep
// them in the signed-out profile's file, so a sign-out finds what was last chosen.
TEST_F(SettingsStore, MachineSettingsFollowAcrossSignInAndOut) {
  put(root_ / "gui_settings.json",
      R"({"signal":"ws://127.0.0.1:8080/ws","security_profile":"paranoid","speed_units":"mbs","out_dir":"/tmp/x"})");
  put(tmp_ / "machine" / "defaults.json", R"({"signal":"wss://admin.example/ws","storage_units":"gb","theme":"light"})");
  core::set_active_account("alice");
  // The account has no file yet, so this record is put together from the machine defaults and the
  // signed-out profile's four fields, the latter laid on top.
  AppSettings fresh = load_settings_with_defaults();
  EXPECT_EQ(fresh.signal, "ws://127.0.0.1:8080/ws");  // the machine's, over the defaults'
  EXPECT_EQ(fresh.security_profile, "paranoid");
  EXPECT_EQ(fresh.speed_units, "mbs");
  EXPECT_EQ(fresh.storage_units, "gb");  // the defaults' where the machine has none
  EXPECT_EQ(fresh.theme, "light");
  EXPECT_FALSE(fresh.out_dir);  // only the machine's own fields come over

  // The profile's own file: its values win, the missing ones come from the machine.
  put(settings_file(), R"({"signal":"wss://own.example/ws","theme":"dark"})");
  AppSettings own = load_settings_with_defaults();
  EXPECT_EQ(own.signal, "wss://own.example/ws");
  EXPECT_EQ(own.security_profile, "paranoid");
  EXPECT_FALSE(own.storage_units);  // no defaults through a file of its own

  // A signed-in save keeps the machine's fields in the signed-out file; its other keys stay.
  own.speed_units = "mbps";
  own.security_profile = "simple";
  own.theme = "auto";
  // `own` already carries the machine's values merged in at load, so this save writes them into
  // the account's file too, along with the changed ones.
  ASSERT_TRUE(write_settings(own));
  core::set_active_account(std::nullopt);
  AppSettings out = load_settings_with_defaults();
  // The account's hub has replaced the one that the signed-out file began with, since
  // `keep_machine_settings` lays fields over existing values and does not merely fill gaps.
  EXPECT_EQ(out.signal, "wss://own.example/ws");
  EXPECT_EQ(out.security_profile, "simple");
  EXPECT_EQ(out.speed_units, "mbps");
  // Kept because the merge starts from the stored record and touches only the four fields in the
  // table.
  EXPECT_EQ(out.out_dir, "/tmp/x");
  EXPECT_FALSE(out.theme);  // the account's theme stays the account's
  // A signed-out save touches nothing else.
  out.signal = "ws://127.0.0.1:9/ws";
  ASSERT_TRUE(write_settings(out));
  core::set_active_account("alice");
  // Signed in again, the account's own hub wins over the newer one in the machine's file, which
  // only fills fields the account lacks.
  EXPECT_EQ(load_settings_with_defaults().signal, "wss://own.example/ws");
}

// Without a signed-out file the first signed-in save makes one with the machine's fields alone.
TEST_F(SettingsStore, MachineSettingsMakeTheSignedOutFile) {
  core::set_active_account("carol");
  AppSettings s;
  s.signal = "ws://127.0.0.1:7/ws";
  s.theme = "dark";
  ASSERT_TRUE(write_settings(s));
  // Parsed straight from the file, so migration and defaults cannot add anything to what the save
  // wrote. If the file were absent, the placeholder text from `get` would fail to parse and be
  // reported.
  auto machine = read_settings_file(get(root_ / "gui_settings.json"));
  ASSERT_TRUE(machine) << get(root_ / "gui_settings.json");
  EXPECT_EQ(machine->signal, "ws://127.0.0.1:7/ws");
  EXPECT_FALSE(machine->theme);
}

TEST_F(SettingsStore, UpdateChangesTheRecordUnderTheLock) {
  put(settings_file(), R"({"theme":"dark"})");
  auto changed = update_settings([](AppSettings& s) -> std::expected<void, std::string> {
    s.language = "fr";
    return {};
  });
  ASSERT_TRUE(changed) << changed.error();
  auto loaded = load_settings();
  ASSERT_TRUE(loaded && *loaded);
  // The callback received the stored record, not an empty one, so a field it does not touch is
  // still there afterwards.
  EXPECT_EQ((*loaded)->theme, "dark");
  EXPECT_EQ((*loaded)->language, "fr");

  // A change that fails writes nothing.
  auto refused = update_settings([](AppSettings& s) -> std::expected<void, std::string> {
    // Changed before the refusal, to show that the callback works on a copy in memory: "de" does
    // not reach the file, and "fr" is still loaded.
    s.language = "de";
    return std::unexpected(std::string("no"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no");
  EXPECT_EQ(load_settings_with_defaults().language, "fr");

  // The lock file stays beside the record, and the lock is free again.
  EXPECT_TRUE(fs::exists(root_ / kSettingsLockFileName));
  EXPECT_TRUE(lock_settings().held());
}

TEST_F(SettingsStore, DefaultDownloadDir) {
  const char* old_home = std::getenv("HOME");
  // Copied into a string, because the pointer from `getenv` may no longer hold the old value once
  // `setenv` has changed the variable.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", (tmp_ / "home").c_str(), 1);
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(default_download_dir(), (tmp_ / "home" / "Downloads").string());
  // Neither the home folder nor `Downloads` existed before, so the call itself creates the whole
  // path.
  EXPECT_TRUE(fs::is_directory(tmp_ / "home" / "Downloads"));
  ::setenv("USERPROFILE", (tmp_ / "up").c_str(), 1);
  // `HOME` is still set here, so this shows that `USERPROFILE` is asked first.
  EXPECT_EQ(default_download_dir(), (tmp_ / "up" / "Downloads").string());
  ::setenv("USERPROFILE", "", 1);
  EXPECT_EQ(default_download_dir(), "");
  ::unsetenv("USERPROFILE");
  // The fixture does not restore `HOME`, so the test does it itself.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace nilvo::settings
