// Opening the browser: the program from NILVO_BROWSER_CMD gets the URL as its one argument,
// whatever the URL holds; "none" opens nothing; only web URLs are opened; a local page is
// handed over as its file:// URL.
#include "platform/browser_launch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace nilvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private folder for one test. The destructor also unsets NILVO_BROWSER_CMD, so a test that
// returns early from a failed ASSERT does not leave its browser program to the next one.
struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp replaces the X's in place, so it needs a writable string, and dir may be taken from
    // it only afterwards.
    std::string templ = (fs::temp_directory_path() / "browser-launch-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  ~Scratch() {
    ::unsetenv("NILVO_BROWSER_CMD");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A program that writes its argument count and arguments, one a line, to `out`.
  fs::path recorder(const fs::path& out) const {
    const fs::path script = dir / "browser.sh";
    // The script writes to a ".part" file and renames it at the end, so whoever sees `out` appear
    // finds it complete.
    std::ofstream(script) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
                          << out.string() << ".part'\nmv '" << out.string() << ".part' '" << out.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
};

// Polls for up to 500 times 10 ms, about 5 seconds. If the file never comes the list is empty, and
// the caller's comparison fails rather than hangs.
std::vector<std::string> wait_lines(const fs::path& out) {
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> lines;
  std::ifstream f(out);
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

TEST(BrowserLaunch, UrlIsOneArgumentNeverShellText) {
  Scratch s;
  const fs::path out = s.dir / "args";
  ::setenv("NILVO_BROWSER_CMD", s.recorder(out).c_str(), 1);
  // A space, both kinds of quote, a command substitution, ";" and "&" are all in the URL. Had a
  // shell read it as text, touch would have created the file "pwned".
  const std::string url = "http://127.0.0.1:7777/?token=a b'\"$(touch " + (s.dir / "pwned").string() + ");x&y";
  auto r = open_browser(url);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, BrowserLaunch::Started);
  // The first line is the script's argument count: "1" shows that the space did not split the URL.
  EXPECT_EQ(wait_lines(out), (std::vector<std::string>{"1", url}));
  EXPECT_FALSE(fs::exists(s.dir / "pwned"));
}

TEST(BrowserLaunch, NoneBadUrlAndMissingProgram) {
  Scratch s;
  ::setenv("NILVO_BROWSER_CMD", "none", 1);
  EXPECT_EQ(open_browser("http://127.0.0.1:1/"), BrowserLaunch::Skipped);

  ::setenv("NILVO_BROWSER_CMD", s.recorder(s.dir / "args").c_str(), 1);
  for (const char* bad : {"", "-h", "file:///etc/passwd", "--help http://x/", "javascript:alert(1)"}) {
    auto r = open_browser(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "not a web URL");
  }
  // A program that must not start gives nothing to wait for, so one started by mistake gets 100 ms
  // to leave its file.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(s.dir / "args")) << "nothing was started";

  ::setenv("NILVO_BROWSER_CMD", (s.dir / "no-such-program").c_str(), 1);
  auto missing = open_browser("https://example.invalid/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "start " + (s.dir / "no-such-program").string() + ": No such file or directory");
}

TEST(BrowserLaunch, ALocalPageIsOpenedAsItsFileUrl) {
  EXPECT_EQ(file_uri("/run/user/1000/nilvod-7-open.html"), "file:///run/user/1000/nilvod-7-open.html");
  // "#" and "?" would otherwise end the path part of the URL, and a bare "%" would read as an
  // escape. The two UTF-8 bytes of "é" are encoded one by one.
  EXPECT_EQ(file_uri("/home/a b/x#y?z%/\xC3\xA9"), "file:///home/a%20b/x%23y%3Fz%25/%C3%A9");
  Scratch s;
  const fs::path out = s.dir / "args";
  ::setenv("NILVO_BROWSER_CMD", s.recorder(out).c_str(), 1);
  const fs::path page = s.dir / "open page.html";
  auto r = open_browser_file(page);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(wait_lines(out), (std::vector<std::string>{"1", file_uri(page)}));
  auto relative = open_browser_file("page.html");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "not an absolute path");
  ::setenv("NILVO_BROWSER_CMD", "none", 1);
  EXPECT_EQ(open_browser_file(page), BrowserLaunch::Skipped);
}

}  // namespace
}  // namespace nilvo::platform
