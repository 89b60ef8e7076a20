#include "platform/file_picker.hpp"

#include "platform/firewall.hpp"
#include "platform/session_bus.hpp"
#include "platform/settings.hpp"

#include <gio/gio.h>

#include <openssl/rand.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unistd.h>

namespace nilvo::platform {

namespace {

constexpr const char* kFilesTitle = "nilvo - choose file(s) to send";
constexpr const char* kFolderTitle = "nilvo - choose a folder";

}  // namespace

std::optional<std::string> system_tool_path(std::string_view program) {
  const auto path = program_path_setting();
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

namespace {

using Paths = std::vector<std::string>;

// The dialogs open now, for close_file_dialogs: the programs' processes and the portal waits'
// loops. Once closing, no dialog opens.
struct OpenDialogs {
  std::mutex mu;
  bool closing = false;
  std::set<pid_t> programs;
  std::set<GMainLoop*> loops;
};

OpenDialogs& open_dialogs() {
  static OpenDialogs dialogs;
  return dialogs;
}

std::expected<Paths, std::string> run_program(const std::vector<std::string>& argv) {
  CaptureWatch watch;
  watch.started = [](pid_t pid) {
    auto& d = open_dialogs();
    std::lock_guard lock(d.mu);
    if (d.closing) {
      ::kill(pid, SIGTERM);
      return;
    }
    d.programs.insert(pid);
  };
  watch.ending = [](pid_t pid) {
    auto& d = open_dialogs();
    std::lock_guard lock(d.mu);
    d.programs.erase(pid);
  };
  auto ran = run_capture(argv, &watch);
  if (!ran) return std::unexpected(ran.error());
  // A cancelled dialog exits non-zero and prints nothing.
  return dialog_lines(ran->out);
}

// The portal's Response signal: (u response, a{sv} results).
struct PortalWait {
  GMainLoop* loop = nullptr;
  bool answered = false;
  Paths paths;
};

void on_portal_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer data) {
  auto* wait = static_cast<PortalWait*>(data);
  guint32 code = 2;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &code, &results);
  if (code == 0 && results != nullptr) {
    GVariant* uris = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY);
    if (uris != nullptr) {
      gsize n = 0;
      const gchar** list = g_variant_get_strv(uris, &n);
      for (gsize i = 0; i < n; ++i) {
        auto path = path_from_file_uri(list[i]);
        if (!path || !path->starts_with('/')) continue;
        wait->paths.push_back(std::move(*path));
      }
      g_free(list);
      g_variant_unref(uris);
    }
  }
  if (results != nullptr) g_variant_unref(results);
  wait->answered = true;
  g_main_loop_quit(wait->loop);
}

// What the portal is asked: OpenFile (files or a folder) or SaveFile (a name and a filter).
struct PortalAsk {
  const char* method = "OpenFile";
  const char* title = "";
  bool folders = false;
  std::string current_name;
  std::string filter_name, filter_glob;
};

// nullopt when the portal is not there (the next dialog is tried).
std::optional<std::expected<Paths, std::string>> portal_dialog(const PortalAsk& ask) {
  const bool folders = ask.folders;
  if (!session_bus_setting()) return std::nullopt;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<std::expected<Paths, std::string>> out;
  GError* error = nullptr;
  SessionBus bus = open_session_bus();
  if (bus && bus_name_has_owner(bus.get(), kPortalName)) {
    const std::string portal_name(kPortalName);
    const std::string portal_path(kPortalPath);
    unsigned char random[8];
    RAND_bytes(random, sizeof random);
    std::string token = "nilvo";
    for (unsigned char b : random) token += "0123456789abcdef"[b & 15];
    const gchar* unique = g_dbus_connection_get_unique_name(bus.get());
    std::string sender = unique != nullptr && unique[0] == ':' ? unique + 1 : "";
    for (char& c : sender)
      if (c == '.') c = '_';
    const std::string request = portal_path + "/request/" + sender + "/" + token;
    PortalWait wait;
    wait.loop = g_main_loop_new(context, FALSE);
    guint sub = g_dbus_connection_signal_subscribe(
        bus.get(), portal_name.c_str(), "org.freedesktop.portal.Request", "Response", request.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_portal_response, &wait, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (ask.current_name.empty()) {
      g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(!folders));
      g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(folders));
    } else {
      g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(ask.current_name.c_str()));
      GVariantBuilder filters;
      g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
      GVariantBuilder globs;
      g_variant_builder_init(&globs, G_VARIANT_TYPE("a(us)"));
      g_variant_builder_add(&globs, "(us)", 0u, ask.filter_glob.c_str());
      g_variant_builder_add(&filters, "(sa(us))", ask.filter_name.c_str(), &globs);
      g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&filters));
    }
    GVariant* opened = g_dbus_connection_call_sync(
        bus.get(), portal_name.c_str(), portal_path.c_str(), "org.freedesktop.portal.FileChooser", ask.method,
        g_variant_new("(ssa{sv})", "", ask.title, &options), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (opened == nullptr) {
      out = std::unexpected(std::string("portal: ") + (error != nullptr ? error->message : "no answer"));
      if (error != nullptr) g_error_free(error);
    } else {
      // An older portal names its own request object: listen there instead.
      const gchar* handle = nullptr;
      g_variant_get(opened, "(&o)", &handle);
      if (handle != nullptr && request != handle) {
        g_dbus_connection_signal_unsubscribe(bus.get(), sub);
        sub = g_dbus_connection_signal_subscribe(bus.get(), portal_name.c_str(), "org.freedesktop.portal.Request", "Response",
                                                 handle, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                 on_portal_response, &wait, nullptr);
      }
      g_variant_unref(opened);
      bool closing = false;
      {
        auto& d = open_dialogs();
        std::lock_guard lock(d.mu);
        closing = d.closing;
        if (!closing) d.loops.insert(wait.loop);
      }
      if (!closing) {
        g_main_loop_run(wait.loop);
        auto& d = open_dialogs();
        std::lock_guard lock(d.mu);
        d.loops.erase(wait.loop);
      }
      out = std::move(wait.paths);
    }
    g_dbus_connection_signal_unsubscribe(bus.get(), sub);
    g_main_loop_unref(wait.loop);
  }
  bus.reset();
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return out;
}

}  // namespace

std::expected<std::string, std::string> path_from_file_uri(std::string_view uri) {
  const std::string text(uri);
  GError* error = nullptr;
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(text.c_str(), &host, &error);
  if (path == nullptr) {
    g_free(host);
    std::string why = error != nullptr ? error->message : "not a file URI";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(why));
  }
  const bool local = host == nullptr || std::string_view(host) == "localhost";
  std::string out(path);
  g_free(path);
  g_free(host);
  if (!local) return std::unexpected(std::string("not a local file"));
  return out;
}

std::expected<std::vector<std::string>, std::string> dialog_lines(std::string_view output) {
  Paths out;
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t\v\f\r");
    if (first == std::string_view::npos) continue;
    // Every path a dialog prints is absolute: anything else is the rest of a name cut at a line feed.
    if (line[first] != '/') return std::unexpected(std::string(kLineFeedNameText));
    if (line.find('\0') != std::string_view::npos) return std::unexpected(std::string(kNulNameText));
    out.emplace_back(line);
  }
  return out;
}

void close_file_dialogs() {
  auto& d = open_dialogs();
  std::lock_guard lock(d.mu);
  d.closing = true;
  for (pid_t pid : d.programs) ::kill(pid, SIGTERM);
  for (GMainLoop* loop : d.loops) g_main_loop_quit(loop);
}

std::expected<std::vector<std::string>, std::string> run_file_dialog(bool folders, std::string_view title) {
  if (auto fake = picker_command_setting()) return run_program({*fake, folders ? "folders" : "files"});
  const std::string shown = title.empty() ? std::string(folders ? kFolderTitle : kFilesTitle) : std::string(title);
  if (auto portal = portal_dialog({"OpenFile", shown.c_str(), folders, {}, {}, {}})) {
    return std::move(*portal);
  }
  if (desktop_display_setting()) {
    if (system_tool_path("zenity")) {
      std::vector<std::string> argv{"zenity", "--file-selection", "--separator=\n"};
      if (folders) {
        argv.insert(argv.end(), {"--directory", "--title=" + shown});
      } else {
        argv.insert(argv.end(), {"--multiple", "--title=" + shown});
      }
      return run_program(argv);
    }
    if (system_tool_path("kdialog")) {
      const auto home = home_folder();
      const std::string start = home ? home->string() : std::string("/");
      if (folders) return run_program({"kdialog", "--title", shown, "--getexistingdirectory", start});
      return run_program({"kdialog", "--title", shown, "--getopenfilename", start, "--multiple", "--separate-output"});
    }
  }
  return std::unexpected(std::string(kNoFileDialogText));
}

std::expected<std::optional<std::string>, std::string> run_save_dialog(std::string_view suggested,
                                                                       std::string_view filter_name,
                                                                       std::string_view extension) {
  const std::string name(suggested);
  auto pick = [&]() -> std::expected<Paths, std::string> {
    if (auto fake = picker_command_setting()) return run_program({*fake, "save", name});
    PortalAsk ask{"SaveFile", "", false, name, std::string(filter_name), "*." + std::string(extension)};
    if (auto portal = portal_dialog(ask)) return std::move(*portal);
    if (desktop_display_setting()) {
      const auto home = home_folder();
      const std::string start = (home ? home->string() : std::string("/")) + "/" + name;
      if (system_tool_path("zenity")) {
        return run_program({"zenity", "--file-selection", "--save", "--confirm-overwrite", "--filename=" + start,
                            "--file-filter=" + std::string(filter_name) + " | *." + std::string(extension)});
      }
      if (system_tool_path("kdialog")) {
        return run_program({"kdialog", "--getsavefilename", start, "*." + std::string(extension)});
      }
    }
    return std::unexpected(std::string(kNoFileDialogText));
  };
  auto out = pick();
  if (!out) return std::unexpected(out.error());
  if (out->empty()) return std::nullopt;
  if (out->size() > 1) return std::unexpected(std::string(kLineFeedNameText));
  return std::move(out->front());
}

}  // namespace nilvo::platform
