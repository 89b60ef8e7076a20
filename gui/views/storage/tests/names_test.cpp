// The storage page's pure rules: remote paths, the object-name rule, the names of Keep both and
// the integration editor's validation and provider defaults.

#include "gui/views/storage/integration_draft.hpp"
#include "gui/views/storage/storage_names.hpp"
#include "gui/views/storage/storage_tab.hpp"

#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace nilvo::gui::views::storage {
namespace {

// Checks the storage page's plain functions against literal inputs and expected results, without a
// runtime, a store or a server. Most tests walk a table of cases and print the input of the one
// that fails. The StorageNames tests cover paths, numbered names, times and the listing's order,
// which they drive through a bare StorageTab whose fields they set directly. The
// IntegrationDraftRules tests start from a nearly empty draft and pass it through validation,
// provider defaults, the form's rows and the profile that gets saved. Only the local Keep both
// test touches the disk, inside a scratch directory.
TEST(StorageNames, RemotePathsJoinAndClimb) {
  struct Case {
    // `joined` comes from both inputs, `parent` from the folder alone, so each row tests two
    // functions.
    std::string folder, name, joined, parent;
  };
  // Slashes at the folder's end count as one: "a/b/c//" with "d" gives "a/b/c/d", and its parent
  // is "a/b", not "a/b/c". A leading slash is part of the key and survives the join, from either
  // side.
  const Case cases[] = {
      {"", "a", "a", ""},
      {"docs", "a", "docs/a", ""},
      {"docs/", "a", "docs/a", ""},
      {"docs/2026", "x.txt", "docs/2026/x.txt", "docs"},
      {"a/b/c//", "d", "a/b/c/d", "a/b"},
      {"/", "x", "/x", ""},
      {"", "/x", "/x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_remote_path(c.folder, c.name), c.joined) << c.folder;
    EXPECT_EQ(parent_folder(c.folder), c.parent) << c.folder;
  }
}

TEST(StorageNames, ObjectNameRule) {
  // Blank and dot names are judged without their outer spaces, so " .. " is refused, yet "  spaced
  // " passes as it stands. Only one or two dots are special: "..." is an ordinary name. Both kinds
  // of slash are refused.
  const std::pair<std::string, bool> cases[] = {
      {"report.pdf", true}, {"  spaced  ", true}, {"", false},    {"   ", false}, {"a/b", false},
      {"a\\b", false},      {".", false},         {" .. ", false}, {".env", true},  {"...", true},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(!validate_object_name(name).has_value(), valid) << name;
}

TEST(StorageNames, CopyNamesFollowTheReceivedFilesRule) {
  struct Case {
    std::string name;
    bool is_dir;
    std::string first;
  };
  // The number goes before the last extension only, so "a.tar.gz" becomes "a.tar (1).gz". A
  // leading dot starts no extension, and a folder has none at all: "photos.v2" is numbered at its
  // end.
  const Case cases[] = {
      {"report.pdf", false, "report (1).pdf"}, {"a.tar.gz", false, "a.tar (1).gz"},
      {".env", false, ".env (1)"},             {"notes", false, "notes (1)"},
      {"photos", true, "photos (1)"},          {"photos.v2", true, "photos.v2 (1)"},
      // A trailing dot is no extension: the whole name is numbered (the cloud tab keeps the dot
      // last, "notes (1).", as received files are named).
      {"notes.", false, "notes. (1)"},         {"..", false, ".. (1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_name(c.name, c.is_dir, 1), c.first) << c.name;
}

TEST(StorageNames, RemoteKeepBothSkipsListedAndServerTakenNames) {
  // Counting starts at 1: the listing rules out 1 and 2, the server's answer rules out 3, so 4 is
  // the first free number.
  std::vector<s3::StorageEntry> listed(2);
  listed[0].name = "report (1).pdf";
  listed[1].name = "report (2).pdf";
  // The server knows one more than the listing shows.
  auto taken = [](const std::string& name) { return name == "report (3).pdf"; };
  EXPECT_EQ(free_remote_name("report.pdf", false, listed, taken), "report (4).pdf");
  // The plain name is not offered even when nothing is listed, because Keep both is asked for a
  // name already in conflict. The server check may be left empty.
  EXPECT_EQ(free_remote_name("report.pdf", false, {}, {}), "report (1).pdf");
  // A check that calls every name taken must not count forever: the numbering gives up and returns
  // the "(copy)" name, although the check would refuse that one too.
  EXPECT_EQ(free_remote_name("x", false, {}, [](const std::string&) { return true; }), "x (copy)");
}

TEST(StorageNames, LocalKeepBothSkipsWhatExists) {
  testkit::ScratchDir dir{"nilvo-storage-names"};
  // The unnamed stream closes at the end of its statement, so the file exists before the lookups
  // below.
  std::ofstream(dir.path() / "a.txt") << "1";
  std::ofstream(dir.path() / "a (1).txt") << "2";
  std::filesystem::create_directory(dir.path() / "pics");
  EXPECT_EQ(free_local_path(dir.path() / "a.txt", false), dir.path() / "a (2).txt");
  EXPECT_EQ(free_local_path(dir.path() / "pics", true), dir.path() / "pics (1)");
  // Nothing named "new.bin" exists, and the answer is still numbered, as on the remote side.
  EXPECT_EQ(free_local_path(dir.path() / "new.bin", false), dir.path() / "new (1).bin");
  std::ofstream(dir.path() / "notes.") << "3";
  EXPECT_EQ(free_local_path(dir.path() / "notes.", false), dir.path() / "notes. (1)");
}

TEST(StorageNames, ListingTimesAreUtc) {
  EXPECT_EQ(listing_time_text(0), "1970-01-01 00:00");
  // 3 h, 7 min and 59 s past midnight UTC: the seconds are dropped, not rounded up to 03:08.
  EXPECT_EQ(listing_time_text(1767052800 + 3 * 3600 + 7 * 60 + 59), "2025-12-30 03:07");
  // A time before the epoch has to step back into the previous day.
  EXPECT_EQ(listing_time_text(-60), "1969-12-31 23:59");
}

TEST(StorageNames, MulticonnectAddressesOnlyWhenOn) {
  EXPECT_TRUE(multiconnect_ips(false, {"127.0.0.1"}).empty());
  EXPECT_EQ(multiconnect_ips(true, {"127.0.0.1", "::1"}), (std::vector<std::string>{"127.0.0.1", "::1"}));
  // Only whole address texts: no spaces around, no host names, no short forms.
  EXPECT_EQ(multiconnect_ips(true, {" 10.0.0.1", "nas.local", "10.0.0.2", "10.1", "fe80::1", "10.0.0.3 "}),
            (std::vector<std::string>{"10.0.0.2", "fe80::1"}));
}

TEST(StorageNames, ListingOrderAndTheSortControls) {
  StorageTab t;
  // visible_entries gives indices into `entries`, not entries. The lambda holds the tab by
  // reference and asks again on each call, so it sees every later change to the sort, the search
  // or the entries.
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto i : visible_entries(t)) out.push_back(t.entries[i].name);
    return out;
  };
  t.entries = {StorageEntry{std::nullopt, "k/Banana", "Banana", 5, false}, StorageEntry{std::nullopt, "k/z", "z", 0, true},
               StorageEntry{std::nullopt, "k/apple", "apple", 5, false}, StorageEntry{std::nullopt, "k/big", "big", 90, false},
               StorageEntry{std::nullopt, "k/Docs", "Docs", 0, true}};
  // A fresh tab sorts by name, ascending, ignoring case: by bytes "Banana" would come before
  // "apple".
  EXPECT_EQ(names(), (std::vector<std::string>{"Docs", "z", "apple", "Banana", "big"}));
  // From the start: Size sorts largest first (equal sizes by name, reversed with it), again
  // smallest first; Name then sorts A to Z. Folders stay first.
  sort_clicked(t, 1);
  EXPECT_FALSE(t.sort_ascending);
  // Both folders have size 0 and two files have size 5, so the name breaks these ties, and it runs
  // backwards too: "z" before "Docs", "Banana" before "apple".
  EXPECT_EQ(names(), (std::vector<std::string>{"z", "Docs", "big", "Banana", "apple"}));
  sort_clicked(t, 1);
  EXPECT_TRUE(t.sort_ascending);
  EXPECT_EQ(names(), (std::vector<std::string>{"Docs", "z", "apple", "Banana", "big"}));
  sort_clicked(t, 0);
  // With these entries the name order and the size order look the same in both directions, so the
  // key itself is checked.
  EXPECT_EQ(t.sort_key, 0);
  EXPECT_TRUE(t.sort_ascending);
  sort_clicked(t, 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"z", "Docs", "big", "Banana", "apple"}));
  // Equal names and sizes keep the listing's order; the search looks at names only.
  t.sort_ascending = true;
  t.entries = {StorageEntry{std::nullopt, "k/1", "A.txt", 1, false}, StorageEntry{std::nullopt, "k/2", "a.txt", 1, false},
               StorageEntry{std::nullopt, "REPORT/x", "x", 1, false}, StorageEntry{std::nullopt, "k/r", "Q1 report.pdf", 1, false},
               StorageEntry{std::nullopt, "k/rs", "reports", 0, true}};
  // Position 0 is the folder "reports", so the files start at 1. "A.txt" and "a.txt" differ only
  // in case and compare equal, which leaves the listing's order to decide.
  EXPECT_EQ(t.entries[visible_entries(t)[1]].key, "k/1");
  EXPECT_EQ(t.entries[visible_entries(t)[2]].key, "k/2");
  // The search text is trimmed and matched without case. "REPORT/x" is a key whose name is only
  // "x", so it must not be found.
  t.search = "  REPORT ";
  EXPECT_EQ(names(), (std::vector<std::string>{"reports", "Q1 report.pdf"}));

  // Every script's letters are lower-cased for the search and the name sort, not only A to Z;
  // names without case (CJK) sort by their bytes.
  t.entries.clear();
  for (const char* name : {"Ärger.pdf", "ärmel.txt", "Банан", "абрикос", "Ωμεγα", "αλφα", "Édith", "éa", "東京", "大阪"})
    t.entries.push_back(StorageEntry{std::nullopt, std::string("k/") + name, name, 1, false});
  const struct {
    const char* search;
    std::vector<std::string> found;
  } searches[] = {
      {"Ä", {"Ärger.pdf", "ärmel.txt"}}, {"äR", {"Ärger.pdf", "ärmel.txt"}}, {"БАН", {"Банан"}},
      {"ωΜ", {"Ωμεγα"}},                  {"京", {"東京"}},
  };
  for (const auto& c : searches) {
    t.search = c.search;
    EXPECT_EQ(names(), c.found) << c.search;
  }
  // The last search would otherwise still hide all names but one.
  t.search.clear();
  // Lower-cased names compare by their UTF-8 bytes, which puts Latin before Greek, Greek before
  // Cyrillic and CJK last. "éa" precedes "Édith" because both begin with the same letter once
  // lower-cased, and then "a" comes before "d".
  EXPECT_EQ(names(), (std::vector<std::string>{"Ärger.pdf", "ärmel.txt", "éa", "Édith", "αλφα", "Ωμεγα", "абрикос", "Банан",
                                               "大阪", "東京"}));
  // Sorting does not move `entries`, so 3 and 2 are still positions in the list of names above.
  // Without lower-casing, the capital Б has the smaller bytes and would win.
  EXPECT_TRUE(entry_order(t.entries[3], t.entries[2], 0, true)) << "абрикос before Банан";
}

// The name is filled in by default so that the name rule passes and a test reaches the rule it is
// about.
IntegrationDraft draft(std::string provider, std::string name = "n") {
  IntegrationDraft d;
  d.provider_id = std::move(provider);
  d.name = std::move(name);
  return d;
}

// Only the first broken rule is reported: the blank-name draft has no bucket either, but the
// message is about the name.
TEST(IntegrationDraftRules, ValidationFirstFailingRule) {
  struct Case {
    const char* what;
    IntegrationDraft d;
    std::optional<std::string> message;
  };
  // Takes the draft by value and returns the changed copy, so cases built on `s3` do not affect
  // one another.
  auto with = [](IntegrationDraft d, auto change) {
    change(d);
    return d;
  };
  // A draft that passes every rule. The cases built on it change what they test and leave the rest
  // valid, so a message can only come from that change.
  const auto s3 = with(draft("amazon-s3"), [](auto& d) {
    d.bucket = "b";
    d.access_key = "AK";
    d.secret = "S";
    d.secret_touched = true;
  });
  // A draft with an id is an integration already saved, which may leave out its secret or the
  // Drive sign-in. For a new one `secret_touched` decides: the case that clears it still has "S"
  // as its secret and is refused.
  const Case cases[] = {
      {"blank name", draft("amazon-s3", "   "), "Give the integration a name."},
      {"unknown provider", draft("nope"), "Pick a provider."},
      {"drive before sign-in", draft("google-drive"), "Sign in with Google to create this integration."},
      {"drive edited", with(draft("google-drive"), [](auto& d) { d.id = "s3-1"; }), std::nullopt},
      {"no bucket", draft("amazon-s3"), "A bucket name is required."},
      {"minio without endpoint", with(draft("minio"), [](auto& d) { d.bucket = "b"; }),
       "This provider needs an endpoint URL."},
      {"http without opt-in", with(s3, [](auto& d) { d.endpoint = " http://127.0.0.1:9000"; }),
       "Enable “Allow http://” to use an unencrypted endpoint."},
      {"upper-case scheme is not checked", with(s3, [](auto& d) { d.endpoint = "HTTP://h"; }), std::nullopt},
      {"no access key", with(s3, [](auto& d) { d.access_key = " "; }), "An access key is required for this provider."},
      {"no secret on a new one", with(s3, [](auto& d) { d.secret_touched = false; }),
       "A secret or credential is required for this provider."},
      {"no secret on a saved one", with(s3, [](auto& d) {
         // `secret_touched` stays true from the base draft, so it is the id alone that excuses the
         // empty secret.
         d.secret.clear();
         d.id = "s3-1";
       }),
       std::nullopt},
      {"local folder needs no secret", with(draft("local-mount"), [](auto& d) { d.bucket = "/tmp"; }), std::nullopt},
      {"complete", s3, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_draft(c.d), c.message) << c.what;
}

TEST(IntegrationDraftRules, ProviderDefaultsKeepATypedEndpoint) {
  auto d = draft("wasabi");
  d.region = " eu-central-1 ";
  provider_changed(d);
  // The provider's endpoint is built from the region the draft already holds.
  EXPECT_NE(d.endpoint.find("eu-central-1"), std::string::npos) << d.endpoint;
  EXPECT_TRUE(d.dirty);
  // This address is not the one filled in for the previous provider, so switching keeps it, while
  // the path style still follows the new provider.
  d.endpoint = "https://typed.example";
  d.provider_id = "minio";
  provider_changed(d);
  EXPECT_EQ(d.endpoint, "https://typed.example");
  EXPECT_TRUE(d.path_style);
}

// A regional template waits for the region (no "https://s3..host" on an empty one), then
// follows each edit of it until an endpoint is typed.
TEST(IntegrationDraftRules, ARegionalEndpointFollowsTheRegion) {
  auto d = draft("ibm-cos");
  provider_changed(d);
  EXPECT_EQ(d.endpoint, "");
  // region_changed sees the draft only after the edit, so the caller has to keep the old region
  // before writing the new one.
  std::string before = d.region;
  d.region = "eu-de";
  region_changed(d, before);
  EXPECT_EQ(d.endpoint, "https://s3.eu-de.cloud-object-storage.appdomain.cloud");
  before = d.region;
  d.region = "us-south";
  region_changed(d, before);
  EXPECT_EQ(d.endpoint, "https://s3.us-south.cloud-object-storage.appdomain.cloud");
  d.endpoint = "https://typed.example";
  before = d.region;
  d.region = "jp-tok";
  region_changed(d, before);
  EXPECT_EQ(d.endpoint, "https://typed.example");
}

TEST(IntegrationDraftRules, ProfileTrimsAndKeepsTheEditedId) {
  auto d = draft("google-drive", "  My drive ");
  d.id = "s3-abc";
  // Outer spaces and slashes go, the slash between the two folders stays.
  d.prefix = " /backups/2026/ ";
  const auto p = profile_from_draft(d);
  EXPECT_EQ(p.id, "s3-abc");
  EXPECT_EQ(p.name, "My drive");
  EXPECT_EQ(p.prefix, "backups/2026");
  // The draft names no bucket; for Drive the profile gets this fixed text.
  EXPECT_EQ(p.bucket, "Google Drive");
  // A draft without an id gets a new one, of which only the beginning is fixed here.
  const auto fresh = profile_from_draft(draft("amazon-s3"));
  EXPECT_TRUE(fresh.id.starts_with("s3-")) << fresh.id;
  EXPECT_EQ(new_draft(false).provider_id, "amazon-s3");
}

TEST(IntegrationDraftRules, FormRowsByFamily) {
  const auto azure = draft_form("azure-blob");
  EXPECT_EQ(azure.bucket_label, "Container");
  EXPECT_EQ(azure.access_key_label, "Account name");
  EXPECT_FALSE(azure.supports_checksum);
  // A service account's JSON spans several lines and names the account itself, so there is no
  // separate access key.
  const auto gcs = draft_form("google-cloud");
  EXPECT_TRUE(gcs.secret_multiline);
  EXPECT_FALSE(gcs.needs_access_key);
  const auto local = draft_form("local-mount");
  EXPECT_FALSE(local.needs_credentials);
  EXPECT_EQ(local.bucket_label, "Folder path");
  // An unknown provider gets the fullest form instead of an empty one; it is validate_draft that
  // refuses it.
  const auto unknown = draft_form("nope");
  EXPECT_TRUE(unknown.needs_endpoint && unknown.needs_region && unknown.needs_credentials);
  EXPECT_TRUE(draft_form("google-drive").google_drive);
}

}  // namespace
}  // namespace nilvo::gui::views::storage
