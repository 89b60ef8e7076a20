/*
 * Checks that secrets can be written, read, replaced and removed by service and item, on disk and
 * in memory, and that the right store is chosen. One shared routine runs against both the file and
 * the memory backend, and it empties what it wrote so that later checks start from a known state.
 * The file tests then look at the folder directly for permissions, symbolic links and file names.
 * The last test changes the process environment, which steers the choice of backend, and clears
 * the variable at its end.
 */
#include "platform/keychain.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nilvo::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so it needs a writable string of
    // its own.
    std::string tmpl = (fs::temp_directory_path() / "nilvo-kc-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

mode_t mode_of(const fs::path& p) {
  // lstat looks at a link itself and not at its target. The mask drops the file type and keeps the
  // permission bits, so results compare directly with 0700 or 0600.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The same contract for every backend that keeps real contents.
void exercise_contract(KeychainBackend& kc) {
  auto missing = kc.read("nilvo.test", "absent");
  ASSERT_FALSE(missing);
  // An absent item is an error marked missing, which lets a caller tell "nothing stored" from
  // "could not be read".
  EXPECT_TRUE(missing.error().missing());
  auto del_missing = kc.remove("nilvo.test", "absent");
  ASSERT_FALSE(del_missing);
  EXPECT_TRUE(del_missing.error().missing());

  ASSERT_TRUE(kc.write("nilvo.test", "item/1", "first"));
  ASSERT_TRUE(kc.write("nilvo.test", "item/1", "second \xE2\x80\x94 replaced"));
  // The same item name under another service is a separate entry, and removing one must leave the
  // other.
  ASSERT_TRUE(kc.write("nilvo.other", "item/1", "other service"));
  EXPECT_EQ(kc.read("nilvo.test", "item/1").value(), "second \xE2\x80\x94 replaced");
  EXPECT_EQ(kc.read("nilvo.other", "item/1").value(), "other service");
  ASSERT_TRUE(kc.remove("nilvo.test", "item/1"));
  EXPECT_TRUE(kc.read("nilvo.test", "item/1").error().missing());
  EXPECT_EQ(kc.read("nilvo.other", "item/1").value(), "other service");
  ASSERT_TRUE(kc.remove("nilvo.other", "item/1"));
}

TEST(FileKeychain, ContractAndPermissions) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "kc";
  FileKeychain kc(dir);
  exercise_contract(kc);
  ASSERT_TRUE(kc.write("nilvo.auth", "tokens", "{}"));
  // The folder did not exist before, so its mode comes from the backend.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / FileKeychain::file_name("nilvo.auth", "tokens")), 0600u);
  // Only the item file remains: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(FileKeychain, TightensAWideFolder) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "kc";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  FileKeychain kc(dir);
  // The write narrows an existing folder from 0755 to 0700.
  ASSERT_TRUE(kc.write("s", "i", "x"));
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(FileKeychain, RefusesSymbolicLinks) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, tmp.path() / "link");
  FileKeychain linked(tmp.path() / "link");
  auto w = linked.write("s", "i", "x");
  ASSERT_FALSE(w);
  // A refused folder must not read as missing, or a caller could take it for an empty store.
  EXPECT_FALSE(w.error().missing());
  EXPECT_FALSE(fs::exists(real / FileKeychain::file_name("s", "i")));

  // An item file that is a symbolic link is neither followed for reading nor written through.
  const fs::path dir = tmp.path() / "kc";
  FileKeychain kc(dir);
  // This write creates the folder, so that the link can be planted in it.
  ASSERT_TRUE(kc.write("s", "other", "x"));
  std::ofstream(tmp.path() / "victim") << "outside";
  fs::create_symlink(tmp.path() / "victim", dir / FileKeychain::file_name("s", "i"));
  auto r = kc.read("s", "i");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().missing());
  ASSERT_TRUE(kc.write("s", "i", "new"));  // replaces the link itself
  std::ifstream victim(tmp.path() / "victim");
  std::string content((std::istreambuf_iterator<char>(victim)), {});
  EXPECT_EQ(content, "outside");
  EXPECT_EQ(kc.read("s", "i").value(), "new");
}

TEST(FileKeychain, FileNamesAreUnambiguous) {
  // The @ between service and item is the separator, so one inside either part becomes %40: "a@b"
  // with "c" and "a" with "b@c" give different names. In "../x" the leading dot and the slash are
  // escaped, giving "%2E.%2Fx", which cannot leave the folder.
  struct Case {
    std::string service, item, name;
  } cases[] = {
      {"nilvo.id", "ed25519-seed.abc", "nilvo.id@ed25519-seed.abc"},
      {"nilvo.s3", "../x", "nilvo.s3@%2E.%2Fx"},
      {"a@b", "c", "a%40b@c"},
      {"a", "b@c", "a@b%40c"},
      {"nilvo.s3", "p q/\xC3\xA9", "nilvo.s3@p%20q%2F%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileKeychain::file_name(c.service, c.item), c.name);
  FileKeychain kc("/nonexistent");
  // 300 characters exceed the 255 bytes a file name may usually have.
  EXPECT_FALSE(kc.open("s", std::string(300, 'x')));
  EXPECT_FALSE(kc.open("s", ""));
  // Opening succeeds although the folder does not exist.
  EXPECT_TRUE(kc.open("s", "i"));
}

TEST(MemoryKeychain, FaultsAndCounters) {
  auto kc = std::make_shared<MemoryKeychain>();
  exercise_contract(*kc);
  kc->put("nilvo.id", "ed25519-seed", "legacy");
  kc->set_fault(MemoryKeychain::Op::Write, "denied", std::pair<std::string, std::string>{"nilvo.id", "x"});
  auto denied = kc->write("nilvo.id", "x", "v");
  ASSERT_FALSE(denied);
  EXPECT_FALSE(denied.error().missing());
  EXPECT_EQ(denied.error().text, "denied");
  EXPECT_TRUE(kc->write("nilvo.id", "y", "v"));  // the fault targets one item only
  // Without a service and item the fault is not tied to one entry.
  kc->set_fault(MemoryKeychain::Op::Open, "no keychain");
  EXPECT_FALSE(KeychainEntry::open(kc, "nilvo.id", "ed25519-seed"));
  kc->clear_faults();
  auto entry = KeychainEntry::open(kc, "nilvo.id", "ed25519-seed");
  ASSERT_TRUE(entry);
  // The shared routine has already read from this backend, so the counter is compared with its
  // value just before.
  const auto reads = kc->count(MemoryKeychain::Op::Read);
  EXPECT_EQ(entry->get_secret().value(), "legacy");
  EXPECT_EQ(kc->count(MemoryKeychain::Op::Read), reads + 1);
  ASSERT_TRUE(entry->delete_credential());
  EXPECT_TRUE(entry->delete_credential().error().missing());
}

TEST(KeychainBackend, ChoiceOfBackend) {
  TempDir tmp;
  ::unsetenv("NILVO_KEYCHAIN_DIR");
  EXPECT_NE(dynamic_cast<SecretServiceKeychain*>(keychain_backend().get()), nullptr);
  ::setenv("NILVO_KEYCHAIN_DIR", "", 1);
  // An empty value counts as unset.
  EXPECT_NE(dynamic_cast<SecretServiceKeychain*>(keychain_backend().get()), nullptr);
  ::setenv("NILVO_KEYCHAIN_DIR", (tmp.path() / "kc").c_str(), 1);
  auto entry = KeychainEntry::open("nilvo.auth", "tokens");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->set_secret("t"));
  EXPECT_TRUE(fs::exists(tmp.path() / "kc" / "nilvo.auth@tokens"));
  {
    auto fake = std::make_shared<MemoryKeychain>();
    ScopedKeychainBackend scoped(fake);
    EXPECT_EQ(keychain_backend(), fake);
    // The token written to the folder above is not visible here, so the entry really goes to the
    // scoped backend. Once the scope ends, the folder is used again and the token is back.
    EXPECT_TRUE(KeychainEntry::open("nilvo.auth", "tokens")->get_secret().error().missing());
  }
  EXPECT_EQ(KeychainEntry::open("nilvo.auth", "tokens")->get_secret().value(), "t");
  ::unsetenv("NILVO_KEYCHAIN_DIR");
}

}  // namespace
}  // namespace nilvo::platform
