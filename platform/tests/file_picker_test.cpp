// The desktop portal's FileChooser as the file picker asks it: a stand-in portal on a private
// session bus answers OpenFile on the request object the picker listens on, with chosen URIs
// (percent-encoded) or a cancel.
#include "platform/file_picker.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace nilvo::platform {
namespace {

constexpr const char* kXml =
    "<node><interface name='org.freedesktop.portal.FileChooser'><method name='OpenFile'>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method><method name='SaveFile'>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method></interface></node>";

// What the portal is to answer and what it was asked. A test sets code and uri before the dialog
// runs; on_call fills in the rest on the loop's thread, and the test reads it after the dialog has
// returned. It must outlive the StandInPortal, whose callbacks hold its address, so tests declare
// it first. The test releases bus itself.
struct Answer {
  guint32 code = 0;
  std::string uri;
  std::atomic<bool> asked_directory{false};
  std::string method, current_name, filter;  // what the last call asked
  GDBusConnection* bus = nullptr;
};

// Carries one request from on_call to respond. It copies the sender and path because the strings
// of the call are gone by the time the idle callback runs; respond deletes it.
struct Pending {
  Answer* answer;
  std::string sender, path;
};

// Sends the Response signal to the caller alone, on the request path it was given. G_SOURCE_REMOVE
// makes this run once, which matters because the data is deleted here.
gboolean respond(gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  const gchar* uris[] = {p->answer->uri.c_str(), nullptr};
  // The URI is sent even when the code says cancelled, so the cancelled cases show that the picker
  // goes by the code and not by an empty list.
  g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
  g_dbus_connection_emit_signal(p->answer->bus, p->sender.c_str(), p->path.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(ua{sv})", p->answer->code, &results), nullptr);
  delete p;
  return G_SOURCE_REMOVE;
}

// Serves both OpenFile and SaveFile: it records the options, replies with the request path and
// leaves the choice itself to a later signal, as the portal protocol does.
void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  const gchar *parent = nullptr, *title = nullptr;
  GVariant* options = nullptr;
  // "&s" borrows the strings from params, while "@a{sv}" returns a new reference that is released
  // at the end.
  g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
  // The lookup leaves the variable alone when the option is absent, so "t" stands in for a missing
  // token.
  const gchar* token = "t";
  g_variant_lookup(options, "handle_token", "&s", &token);
  gboolean directory = FALSE;
  g_variant_lookup(options, "directory", "b", &directory);
  answer->asked_directory = directory == TRUE;
  answer->method = method;
  const gchar* name = "";
  if (g_variant_lookup(options, "current_name", "&s", &name)) answer->current_name = name;
  // Filters are a list of labels, each with its (kind, pattern) pairs. The first pair of the first
  // filter is kept as one line: label "CSV", kind 0 and pattern "*.csv" become "CSV 0 *.csv".
  if (GVariant* filters = g_variant_lookup_value(options, "filters", G_VARIANT_TYPE("a(sa(us))"))) {
    GVariant* first = g_variant_get_child_value(filters, 0);
    const gchar* label = nullptr;
    GVariant* globs = nullptr;
    g_variant_get(first, "(&s@a(us))", &label, &globs);
    guint32 kind = 9;
    const gchar* glob = nullptr;
    g_variant_get_child(globs, 0, "(u&s)", &kind, &glob);
    answer->filter = std::string(label) + " " + std::to_string(kind) + " " + glob;
    g_variant_unref(globs);
    g_variant_unref(first);
    g_variant_unref(filters);
  }
  // The request path is derived from the caller's unique bus name, without the colon and with dots
  // as underscores: ":1.5" with token "t" gives ".../request/1_5/t". A picker can therefore listen
  // on the path before it makes the call.
  std::string who(sender + 1);
  for (char& c : who)
    if (c == '.') c = '_';
  auto* pending = new Pending{answer, sender, std::string("/org/freedesktop/portal/desktop/request/") + who + "/" + token};
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", pending->path.c_str()));
  g_variant_unref(options);
  // Queued only after the method reply has been sent, so the caller gets the path before the
  // signal.
  g_idle_add(respond, pending);
}

// A private session bus with the stand-in portal on it, for the life of the object.
class StandInPortal {
 public:
  // Each step that fails returns early and leaves ready_ false, which the tests assert on before
  // they go further.
  explicit StandInPortal(Answer& answer) {
    // The daemon prints its address on the first line and its process id on the second. With
    // --fork the started command ends and the bus lives on in the background, so pclose does not
    // wait for the bus to stop.
    FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (p == nullptr) return;
    char line[512];
    if (std::fgets(line, sizeof line, p)) address_ = std::string(line, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, p)) pid_ = std::string(line, std::strcspn(line, "\n"));
    ::pclose(p);
    if (address_.empty()) return;
    answer.bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (answer.bus == nullptr) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(answer.bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                      &answer, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The name is requested after the object is registered, so a caller that finds the portal's
    // name also finds its FileChooser. The call is synchronous: the name request is settled before
    // the constructor returns.
    GVariant* owned = g_dbus_connection_call_sync(answer.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned == nullptr) return;
    g_variant_unref(owned);
    loop_ = g_main_loop_new(nullptr, FALSE);
    // The loop runs the default main context, the one the object was registered under, so on_call
    // and respond both run on this thread while the test's thread waits in the dialog call.
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
    ready_ = true;
  }
  ~StandInPortal() {
    if (loop_ != nullptr) {
      // Quit from inside the loop: a quit that comes before the thread has entered the loop is
      // forgotten when it does, and the join would wait for ever.
      g_idle_add(
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      // The thread uses the loop until it ends, so the join must come before the loop is released.
      thread_.join();
      g_main_loop_unref(loop_);
    }
    // The forked daemon is not a child that closing the pipe would end; it has to be stopped by
    // its process id.
    if (!pid_.empty()) std::system(("kill " + pid_).c_str());
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_, pid_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  bool ready_ = false;
};

TEST(FilePicker, DesktopPortal) {
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dbus-daemon";
  struct Case {
    bool folders;
    guint32 code;
    std::string uri;
    std::vector<std::string> printed;
  } cases[] = {{false, 0, "file:///tmp/a%20b.txt", {"/tmp/a b.txt"}},
               {true, 0, "file:///srv/photos", {"/srv/photos"}},
               // The portal's list is taken as it comes: a line feed stays inside its name.
               {false, 0, "file:///tmp/holiday.jpg%0A.ssh", {"/tmp/holiday.jpg\n.ssh"}},
               {false, 1, "file:///tmp/ignored", {}}};  // cancelled
  for (const auto& c : cases) {
    Answer answer;
    answer.code = c.code;
    answer.uri = c.uri;
    StandInPortal portal(answer);
    ASSERT_TRUE(portal.ready());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", portal.address().c_str(), 1);
    ::unsetenv("NILVO_PICKER_CMD");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // With the test picker and both display variables unset, the answer has to come through the
    // portal on the private bus.
    auto printed = run_file_dialog(c.folders);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ(*printed, c.printed) << c.uri;
    EXPECT_EQ(answer.asked_directory.load(), c.folders);
    g_object_unref(answer.bus);
  }
  // A bus without the portal, and no display: no dialog.
  Answer none;
  // This portal first takes its name like the others, then gives it up below. The bus stays
  // reachable with nobody owning the portal's name, which is a different case from having no bus
  // at all.
  StandInPortal bus_only(none);
  ASSERT_TRUE(bus_only.ready());
  g_dbus_connection_call_sync(none.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "ReleaseName", g_variant_new("(s)", "org.freedesktop.portal.Desktop"), nullptr,
                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_only.address().c_str(), 1);
  auto refused = run_file_dialog(false);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNoFileDialogText);
  g_object_unref(none.bus);
}

TEST(FilePicker, SaveDialogThroughThePortalAndTheTestPicker) {
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dbus-daemon";
  struct Case {
    guint32 code;
    std::optional<std::string> chosen;
  } cases[] = {{0, "/tmp/runs, old.csv"}, {1, std::nullopt}};
  for (const auto& c : cases) {
    Answer answer;
    answer.code = c.code;
    // The comma arrives as it is and the space as "%20". Both belong to one file name, so the
    // result must be a single path and not a list split at the comma.
    answer.uri = "file:///tmp/runs,%20old.csv";
    StandInPortal portal(answer);
    ASSERT_TRUE(portal.ready());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", portal.address().c_str(), 1);
    ::unsetenv("NILVO_PICKER_CMD");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    auto chosen = run_save_dialog("nilvo-speedtest.csv", "CSV", "csv");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, c.chosen);
    EXPECT_EQ(answer.method, "SaveFile");
    EXPECT_EQ(answer.current_name, "nilvo-speedtest.csv");
    // Shows that the label and the bare extension "csv" passed to run_save_dialog reach the portal
    // as a "*.csv" pattern of kind 0.
    EXPECT_EQ(answer.filter, "CSV 0 *.csv");
    g_object_unref(answer.bus);
  }
  // The test picker is given "save" and the name; it prints the path, or nothing (cancelled).
  const auto dir = std::filesystem::temp_directory_path() / ("picker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "pick.sh";
  std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = save ] && [ -n \"$2\" ] && echo \"" << dir.string() << "/$2\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ::setenv("NILVO_PICKER_CMD", script.c_str(), 1);
  auto named = run_save_dialog("nilvo-speedtest.html", "HTML", "html");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, (dir / "nilvo-speedtest.html").string());
  // An empty name fails the script's second test, so it prints nothing and exits with 1. That has
  // to count as a cancel, a result without a path, and not as an error.
  auto cancelled = run_save_dialog("", "HTML", "html");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(cancelled->has_value());
  ::unsetenv("NILVO_PICKER_CMD");
  std::filesystem::remove_all(dir);
}

// What zenity and kdialog print (one path a line) is read without ever splitting a name into a
// second, relative path: a name that holds a line feed refuses the pick.
TEST(FilePicker, DialogLines) {
  using Lines = std::vector<std::string>;
  // Pairs raw dialog output with the paths read from it. In "/a\r\n\n/b\n" the carriage return is
  // dropped and the blank line skipped, leaving "/a" and "/b"; spaces around a name are kept
  // because they may be part of it.
  struct Case {
    std::string printed;
    std::optional<Lines> paths;  // none: refused
  } cases[] = {
      {"", Lines{}},
      {"\n", Lines{}},
      {"/a b.txt\n", Lines{"/a b.txt"}},
      {"/a\r\n\n/b\n", Lines{"/a", "/b"}},
      {"  /padded \n", Lines{"  /padded "}},
      {"/home/u/holiday.jpg\n.ssh\n", std::nullopt},
      {"/home/u/a\n b\n", std::nullopt},
      {"relative\n", std::nullopt},
  };
  // A NUL cuts no path short: the pick is refused whole, as for a line feed.
  for (const std::string& nul : {std::string("/home/u/good.txt\0/etc/passwd\n", 29),
                                std::string("/a\n/b\0\n", 7), std::string("/a\0", 3)}) {
    // The inputs are built with explicit lengths, since a string made from the bare literal would
    // end at its first NUL and the case would test nothing.
    auto got = dialog_lines(nul);
    ASSERT_FALSE(got) << nul;
    EXPECT_EQ(got.error(), kNulNameText);
  }
  for (const auto& c : cases) {
    auto got = dialog_lines(c.printed);
    if (!c.paths) {
      ASSERT_FALSE(got) << c.printed;
      EXPECT_EQ(got.error(), kLineFeedNameText);
    } else {
      ASSERT_TRUE(got) << c.printed << ": " << got.error();
      EXPECT_EQ(*got, *c.paths) << c.printed;
    }
  }
}

// The zenity road itself, with a stand-in zenity on PATH that prints what zenity prints for a
// file named "holiday.jpg<LF>.ssh"; and the save dialog, which takes only a single path.
TEST(FilePicker, ZenityNameWithLineFeed) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left.
  const fs::path dir = fs::path(::testing::TempDir()) / ("zenity-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Prints the two halves of the name on separate lines, just as one name with a line feed would
  // look. The second half does not start with "/", which gives it away.
  std::ofstream(dir / "zenity") << "#!/bin/sh\nprintf '%s\\n' '/home/u/holiday.jpg' '.ssh'\n";
  fs::permissions(dir / "zenity", fs::perms::owner_all);
  const char* saved = std::getenv("PATH");
  // Copied at once, because the pointer from getenv may no longer be valid after PATH is set.
  const std::string kept = saved ? saved : "";
  ::setenv("PATH", dir.c_str(), 1);
  ::setenv("DISPLAY", ":97", 1);
  ::unsetenv("NILVO_PICKER_CMD");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto files = run_file_dialog(false);
  auto saved_as = run_save_dialog("x.csv", "CSV", "csv");
  ::unsetenv("DISPLAY");
  ::setenv("PATH", kept.c_str(), 1);
  fs::remove_all(dir);
  // The checks wait until the environment is restored: a failing ASSERT returns from the test at
  // once and would leave PATH pointing at a removed folder for the tests that follow.
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), kLineFeedNameText);
  ASSERT_FALSE(saved_as);
  EXPECT_EQ(saved_as.error(), kLineFeedNameText);
}

TEST(FilePicker, FileUris) {
  // Percent-decoding yields bytes: C3 A9 is the UTF-8 form of "é".
  EXPECT_EQ(path_from_file_uri("file:///tmp/%C3%A9t%C3%A9"), "/tmp/été");
  EXPECT_FALSE(path_from_file_uri("https://example.com/x"));
  EXPECT_FALSE(path_from_file_uri("file://otherhost/x"));
  // "localhost" names this machine just as an empty host does, so it is accepted where another
  // host is refused.
  EXPECT_EQ(path_from_file_uri("file://localhost/x"), "/x");
  // A decoded NUL would end the path early in any C call, turning it into "/tmp/good.txt", so the
  // whole URI is refused.
  EXPECT_FALSE(path_from_file_uri("file:///tmp/good.txt%00/etc/passwd"));
}

// A dialog program is found in the first PATH folder that holds it as an executable file: a
// file of that name without the execute bit, an empty PATH entry and a missing folder are passed.
TEST(FilePicker, SystemToolPath) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(::testing::TempDir()) / ("tool-path-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "plain");
  fs::create_directories(base / "tools");
  for (const auto& [dir, mode] : {std::pair{base / "plain", fs::perms::owner_read | fs::perms::owner_write},
                                  std::pair{base / "tools", fs::perms::owner_all}}) {
    std::ofstream(dir / "zenity") << "#!/bin/sh\n";
    fs::permissions(dir / "zenity", mode);
  }
  const char* saved = std::getenv("PATH");
  const std::string kept = saved ? saved : "";
  // The search meets a missing folder, an empty entry, a zenity without the execute bit and at
  // last the executable one, so stopping at any earlier entry would give a wrong or empty result.
  const std::string path = (base / "missing").string() + "::" + (base / "plain").string() + ":" + (base / "tools").string();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(system_tool_path("zenity"), (base / "tools" / "zenity").string());
  EXPECT_EQ(system_tool_path("kdialog"), std::nullopt);
  ::unsetenv("PATH");
  // Without PATH nothing is found: there is no built-in list of folders to fall back on.
  EXPECT_EQ(system_tool_path("zenity"), std::nullopt);
  ::setenv("PATH", kept.c_str(), 1);
  fs::remove_all(base);
}

}  // namespace
}  // namespace nilvo::platform
