/*
 * Runs a private X server and the program under test as child processes, then drives and observes
 * them from outside. Xvfb::start gives the display string that GuiRun and the xdotool and xwininfo
 * helpers pass on as DISPLAY. GuiRun tells the program through its environment where to write its
 * trace and screenshot and where to find dropped paths, and asks for each action with a signal.
 * What the window did is read back from the trace as JSON frames, which the item helpers search
 * and whose rectangles click_item turns into pointer positions. Input helpers return once xdotool
 * has finished, not once the window has reacted, so a test follows them with a wait on the trace.
 */
#include "gui/main/tests/window_fixture.hpp"

#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/eventually.hpp"

#include <stb_image.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace nilvo::gui::testing {

namespace fs = std::filesystem;

std::expected<std::unique_ptr<Xvfb>, std::string> Xvfb::start() {
  // -displayfd 1 makes the server write its display number to standard output, read below.
  // -noreset keeps it from starting over when its last client disconnects, which would lose the
  // key bindings made further down; the tools run here are short-lived clients.
  auto server = testkit::spawn_child({"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
  if (!server) return std::unexpected("Xvfb: " + server.error());
  auto out = std::make_unique<Xvfb>();
  out->server_ = std::move(*server);
  std::string number;
  const bool ready = testkit::eventually(
      [&] {
        // The newline marks the number as complete; without that check a partly written "12" of
        // "123\n" could be taken. Output "99\n" ends as display ":99".
        const std::string text = out->server_->out();
        if (text.find('\n') == std::string::npos) return false;
        number = text.substr(0, text.find('\n'));
        return true;
      },
      std::chrono::seconds(20));
  if (!ready || number.empty()) return std::unexpected("Xvfb gave no display: " + out->server_->err());
  out->display_ = ":" + number;
  return out;
}

// A child that cannot be spawned throws nothing here: child_ stays null and started() returns
// false.
GuiRun::GuiRun(const std::string& display, const fs::path& home, std::vector<std::string> args, std::string name,
               testkit::EnvList extra_env, std::vector<std::string> launcher)
    : home_(home), name_(std::move(name)) {
  // The name keeps runs below one home apart: "first" gives first-trace.jsonl, first-config and so
  // on, while two runs of the same name share them. data_home() does not depend on the name, so
  // runs below one home share it.
  trace_ = home_ / (name_ + "-trace.jsonl");
  shot_ = home_ / (name_ + "-shot.png");
  drop_ = home_ / (name_ + "-drop.txt");
  const fs::path runtime_dir = home_ / (name_ + "-run");
  fs::create_directories(runtime_dir);
  // The XDG rules ask for a runtime folder that its owner alone can access, and create_directories
  // goes by the umask.
  fs::permissions(runtime_dir, fs::perms::owner_all);
  // A folder that already exists is accepted as it is, so a test can put gui_settings.json there
  // before it builds the GuiRun.
  fs::create_directories(config_root());
  fs::create_directories(home_ / (name_ + "-keychain"));
  std::vector<std::string> argv = std::move(launcher);
  argv.push_back(NILVO_GUI_PATH);
  for (auto& a : args) argv.push_back(std::move(a));
  // The caller's options come first and detect_leaks=0 last, because the sanitizer lets a later
  // setting win. "abort_on_error=1" becomes "abort_on_error=1:detect_leaks=0".
  const char* asan = std::getenv("ASAN_OPTIONS");
  testkit::EnvList env = {
      {"DISPLAY", display},
      {"HOME", home_.string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"XDG_RUNTIME_DIR", runtime_dir.string()},
      {"NILVO_CONFIG_ROOT", config_root().string()},
      {"NILVO_KEYCHAIN_DIR", (home_ / (name_ + "-keychain")).string()},
      {"NILVO_GUI_TRACE", trace_.string()},
      {"NILVO_GUI_SCREENSHOT", shot_.string()},
      {"NILVO_GUI_TEST_DROP", drop_.string()},
      {"DBUS_SESSION_BUS_ADDRESS", ""},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "C.UTF-8"},
      // Mesa's software driver, which GLFW unloads as it ends, leaves blocks that LeakSanitizer
      // then finds unreachable (kept loaded, the same run reports no leak).
      {"ASAN_OPTIONS", (asan != nullptr ? std::string(asan) + ":" : std::string()) + "detect_leaks=0"},
  };
  for (auto& e : extra_env) env.push_back(std::move(e));
  auto child = testkit::spawn_child(argv, env);
  if (child) child_ = std::move(*child);
}

void XvfbTest::SetUp() {
  auto x = Xvfb::start();
  // The next line relies on the macro leaving SetUp, since x holds no server after a failed start.
  if (!x) NILVO_SKIP_UNLESS_CI() << x.error();
  xvfb_ = std::move(*x);
}

GuiRun::~GuiRun() = default;

// Reads the whole trace again at each call, so the result is a snapshot that does not grow. A
// trace file that does not exist yet gives an empty list.
std::vector<nlohmann::json> GuiRun::frames() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(trace_);
  std::string line;
  while (std::getline(in, line)) {
    // The program may be in the middle of writing the last line. Parsing without exceptions marks
    // such a line as discarded, and a later call reads it whole.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Frames drawn before the call count too, so a condition that was met earlier succeeds at once. To
// see the effect of an input, use a predicate that was false before it, or compare indices in
// frames().
std::optional<nlohmann::json> GuiRun::wait_frame(const std::function<bool(const nlohmann::json&)>& pred,
                                                 std::chrono::milliseconds within) {
  std::optional<nlohmann::json> found;
  testkit::eventually(
      [&] {
        for (auto& f : frames()) {
          // The loop goes on after a match, so later frames replace earlier ones: if frames 3 and
          // 7 match, 7 is returned.
          if (pred(f)) found = f;
        }
        return found.has_value();
      },
      within);
  return found;
}

std::optional<fs::path> GuiRun::screenshot(const std::string& artefact) {
  std::error_code ec;
  // The wait below looks for the file's existence, so a picture left from an earlier call would
  // end it at once.
  fs::remove(shot_, ec);
  ::kill(pid(), SIGUSR1);
  if (!testkit::eventually([&] { return fs::exists(shot_); }, std::chrono::seconds(20))) return std::nullopt;
  const fs::path dir = NILVO_GUI_ARTEFACTS;
  fs::create_directories(dir, ec);
  const fs::path kept = dir / (artefact + ".png");
  // A failed copy is ignored, as the kept file is for people to look at. The returned path is the
  // run's own file, which the next call deletes, so read its pixels before taking another.
  fs::copy_file(shot_, kept, fs::copy_options::overwrite_existing, ec);
  return shot_;
}

void GuiRun::drop(const std::vector<std::string>& paths) {
  {
    // The inner block closes the stream, and so flushes it, before the signal is sent; otherwise
    // the program could read a partial list. Opening the file truncates it, so each drop replaces
    // the list of the one before.
    std::ofstream out(drop_);
    for (const auto& p : paths) out << p << '\n';
  }
  ::kill(pid(), SIGUSR2);
}

std::expected<int, std::string> GuiRun::terminate() {
  ::kill(pid(), SIGTERM);
  // child_ is kept after the exit, so a test can still read the program's error output for its
  // messages.
  return child_->wait(std::chrono::seconds(30));
}

std::string StandInBus::start(const std::string& script, const std::vector<std::string>& args) {
  auto daemon = testkit::spawn_child({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  if (!daemon) return daemon.error();
  // Stored before the wait, so that the destructor ends the daemon even when start gives up below.
  // --nofork keeps the daemon the very process that was spawned, which the destructor's signal
  // needs.
  bus = std::move(*daemon);
  if (!testkit::eventually([&] { return bus->out().find('\n') != std::string::npos; }, std::chrono::seconds(20))) {
    return "dbus-daemon gave no address";
  }
  address = bus->out().substr(0, bus->out().find('\n'));
  std::vector<std::string> argv = {"/usr/bin/python3", script};
  argv.insert(argv.end(), args.begin(), args.end());
  // The service can start only after the address is known, since it finds the private bus through
  // this variable.
  auto stand_in = testkit::spawn_child(argv, {{"DBUS_SESSION_BUS_ADDRESS", address}});
  if (!stand_in) return stand_in.error();
  service = std::move(*stand_in);
  if (!testkit::eventually([&] { return service->out().find("ready") != std::string::npos; }, std::chrono::seconds(20))) {
    // An empty string means success to the caller, so a script that wrote nothing to its error
    // output needs a message of its own.
    return service->err().empty() ? script + " did not get ready" : service->err();
  }
  return {};
}

StandInBus::~StandInBus() {
  // Either pointer may be null here when start failed part way. The service goes first, while its
  // bus is still running.
  if (service) service->kill(SIGKILL);
  if (bus) {
    // Ended by SIGTERM, the bus removes its socket file from /tmp (SIGKILL would leave it).
    bus->kill(SIGTERM);
    (void)bus->wait(std::chrono::seconds(5));
  }
}

std::expected<testkit::CommandOutput, std::string> on_display(const std::string& display, std::vector<std::string> argv) {
  return testkit::run_command(argv, {{"DISPLAY", display}});
}

std::vector<std::string> nilvo_windows(const std::string& display, std::chrono::seconds within) {
  // xdotool's --sync has no time limit, so timeout ends it and its non-zero status gives an empty
  // list. The search returns at the first match; a test expecting two windows has to ask
  // repeatedly.
  auto out = on_display(display, {"timeout", std::to_string(within.count()), "xdotool", "search", "--sync", "--name", "^nilvo$"});
  std::vector<std::string> ids;
  if (!out || out->status != 0) return ids;
  std::istringstream lines(out->out);
  std::string id;
  while (std::getline(lines, id)) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

namespace {

// xdotool types a character the keyboard map lacks (a key name such as "U672C") by binding it to
// a spare key code for that one key and unbinding it at once: a window that reads the key late
// (a busy machine) finds the next character's binding there, or none. Bound here to spare key
// codes for the display's life, such characters stay in the map and xdotool takes them as any key.
void bind_unmapped_characters(const std::string& display, const std::vector<std::string>& keys) {
  std::vector<KeySym> wanted;
  for (const auto& k : keys) {
    // Takes "U" followed by at least four hex digits, such as "U672C". Names such as "Up", "Tab"
    // or "ctrl+2" fall through to xdotool untouched.
    if (k.size() < 5 || k[0] != 'U' || !std::all_of(k.begin() + 1, k.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    if (const KeySym sym = XStringToKeysym(k.c_str()); sym != NoSymbol) wanted.push_back(sym);
  }
  if (wanted.empty()) return;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return;  // xdotool binds it for the moment, as before
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  // The count includes both ends of the range. The result is one flat array with `per` symbols for
  // each key code, so with min 8 and per 7 the row of code 10 is at indices 14 to 20.
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<int> spare;
  for (int code = min; code <= max && map != nullptr; ++code) {
    bool used = false;
    for (int i = 0; i < per; ++i) {
      const KeySym sym = map[(code - min) * per + i];
      if (sym == NoSymbol) continue;
      used = true;
      // This also makes repeated calls cheap: a character bound by an earlier press_keys is found
      // here and takes no second key code.
      std::erase(wanted, sym);  // already in the map
    }
    if (!used) spare.push_back(code);
  }
  if (map != nullptr) XFree(map);
  // The lowest spare codes: xdotool keeps to the highest one for what it binds itself.
  for (std::size_t i = 0; i < wanted.size() && i + 1 < spare.size(); ++i) {
    // With spare codes 93, 97 and 103, two characters go to 93 and 97, and a third stays for
    // xdotool to bind, because the last spare code is left free. The symbol fills both the plain
    // and the shifted place, so Shift does not change it.
    KeySym row[2] = {wanted[i], wanted[i]};
    XChangeKeyboardMapping(d, spare[i], 2, row, 1);
  }
  // Waits until the server has handled the changes, so that xdotool, on its own connection, finds
  // the new map.
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace

// True means that xdotool succeeded, not that the window has handled the keys. The binding must
// come first, because xdotool looks the characters up in the map.
bool press_keys(const std::string& display, const std::string& window, const std::vector<std::string>& keys) {
  bind_unmapped_characters(display, keys);
  // 30 ms apart: the X server stamps each event, and GLFW takes a press of the same key with
  // the same stamp as its input method's duplicate (or a release followed within 20 ms by a
  // press as the server's auto-repeat).
  std::vector<std::string> argv{"xdotool", "windowfocus", "--sync", window, "key", "--delay", "30"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  auto out = on_display(display, argv);
  return out && out->status == 0;
}

bool click_item(const std::string& display, const std::string& window, const nlohmann::json& item) {
  const auto& r = item["rect"];
  // Fractions are cut off: a rectangle [0, 0, 25, 15] is clicked at 12, 7. The position is
  // relative to the window and comes from the traced frame, so an item that has moved since is
  // missed.
  const int x = static_cast<int>((r[0].get<double>() + r[2].get<double>()) / 2);
  const int y = static_cast<int>((r[1].get<double>() + r[3].get<double>()) / 2);
  // No --sync: the move and the click reach the server in order anyway, and this xdotool waits
  // 15 s for a pointer that is already where it is asked to go (a click after a hover there).
  auto out = on_display(display, {"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
                                  "click", "1"});
  return out && out->status == 0;
}

std::optional<std::pair<int, int>> window_size(const std::string& display, const std::string& id) {
  auto out = on_display(display, {"xwininfo", "-id", id});
  if (!out || out->status != 0) return std::nullopt;
  // -1 marks a value not seen yet, so output that lacks either line gives nullopt instead of a
  // half-filled size.
  int w = -1, h = -1;
  std::istringstream lines(out->out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("  Width: ") == 0) w = std::stoi(line.substr(9));
    if (line.find("  Height: ") == 0) h = std::stoi(line.substr(10));
  }
  if (w < 0 || h < 0) return std::nullopt;
  return std::pair{w, h};
}

std::optional<std::array<int, 4>> png_pixel(const fs::path& png, int x, int y) {
  int w = 0, h = 0, n = 0;
  // The 4 asks stb_image for RGBA whatever the file holds, which fixes the step at four bytes a
  // pixel; n receives the file's own channel count and is not used.
  unsigned char* data = stbi_load(png.c_str(), &w, &h, &n, 4);
  if (data == nullptr) return std::nullopt;
  std::optional<std::array<int, 4>> out;
  // A point outside the picture gives nullopt, just as an unreadable file does.
  if (x >= 0 && y >= 0 && x < w && y < h) {
    // In a picture 1280 wide, pixel (640, 600) starts at byte (600 * 1280 + 640) * 4 = 3074560.
    const unsigned char* p = data + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4;
    out = std::array<int, 4>{p[0], p[1], p[2], p[3]};
  }
  stbi_image_free(data);
  return out;
}

std::optional<int> png_count_near(const fs::path& png, std::array<int, 4> rect, std::array<int, 3> rgb, int tolerance) {
  int w = 0, h = 0, n = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> data(stbi_load(png.c_str(), &w, &h, &n, 4), stbi_image_free);
  if (!data) return std::nullopt;
  int count = 0;
  // The rectangle is cut to the picture, so one that lies outside it or is reversed counts 0 and
  // is not an error.
  for (int y = std::max(0, rect[1]); y < std::min(h, rect[3]); ++y) {
    for (int x = std::max(0, rect[0]); x < std::min(w, rect[2]); ++x) {
      const unsigned char* p = data.get() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4;
      bool near = true;
      // Both ends of the tolerance count: 32 with tolerance 3 accepts 29 to 35. Alpha is not
      // compared.
      for (int c = 0; c < 3; ++c) near = near && std::abs(p[c] - rgb[static_cast<std::size_t>(c)]) <= tolerance;
      count += near ? 1 : 0;
    }
  }
  return count;
}

std::optional<long> cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so splitting
  // starts after the last one. A process that is gone leaves the text empty, which gives nullopt.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  if (fields.size() < 13) return std::nullopt;
  // The list starts at field 3, so field n is at index n - 3: 14 is at 11 and 15 at 12, hence the
  // minimum of 13 entries.
  return std::stol(fields[11]) + std::stol(fields[12]);
}

// The pointer refers into `frame` and is valid only while that object lives unchanged, so do not
// pass a temporary and keep the result. With equal items the first one wins.
const nlohmann::json* item_of(const nlohmann::json& frame, const std::string& kind, const std::string& text) {
  for (const auto& item : frame["items"]) {
    if (item["kind"] == kind && item["text"] == text) return &item;
  }
  return nullptr;
}

bool has_item(const nlohmann::json& frame, const std::string& kind, const std::string& text) {
  return item_of(frame, kind, text) != nullptr;
}

nlohmann::json locale_catalog(const std::string& locales, const std::string& language) {
  std::ifstream in(locales + "/" + language + ".json");
  // A missing or malformed catalog throws here, rather than giving empty texts that a test would
  // then look for.
  return nlohmann::json::parse(in);
}

void for_each_look(const std::string& locales, const std::function<void(const LanguageLook&)>& body) {
  for (const std::string language : {"en", "uk"}) {
    const auto catalog = locale_catalog(locales, language);
    // The function refers to this turn's catalog, so a body must not keep look.tr after it
    // returns. An unknown key throws.
    const auto tr = [&](const char* key) { return catalog.at(key).get<std::string>(); };
    for (const std::string theme : {"dark", "light"}) {
      SCOPED_TRACE(language + " " + theme);
      body(LanguageLook{language, theme, language + "-" + theme, tr});
    }
  }
}

bool has_prefix_item(const nlohmann::json& frame, const std::string& kind, const std::string& prefix) {
  for (const auto& item : frame["items"]) {
    if (item["kind"] == kind && item["text"].get<std::string>().starts_with(prefix)) return true;
  }
  return false;
}

bool drawn_with_glyphs(const nlohmann::json& frame, const std::string& chars) {
  if (!frame.contains("fonts")) return false;
  const std::string added = frame["fonts"].value("added", std::string());
  for (std::size_t i = 0; i < chars.size();) {
    const auto c = static_cast<unsigned char>(chars[i]);
    // The first byte of a UTF-8 character tells its length: 0xC3 starts two bytes, 0xE2 three and
    // 0xF0 four. `chars` must be valid UTF-8 for the steps to land on character starts.
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c >= 0x80 && added.find(chars.substr(i, len)) == std::string::npos) return false;
    i += len;
  }
  // The "?" default makes a trace without the "missing" field fail rather than pass. This check
  // covers the whole frame, not just `chars`.
  return frame["fonts"].value("missing", std::string("?")).empty();
}

std::string frame_texts(const GuiRun& run) {
  const auto frames = run.frames();
  if (frames.empty()) return "(no frame)";
  std::string out;
  for (const auto& item : frames.back()["items"]) {
    out += item["kind"].get<std::string>() + ": " + item["text"].get<std::string>() + "\n";
  }
  return out;
}

std::vector<std::string> item_moves(const std::vector<nlohmann::json>& frames, std::size_t from,
                                    const std::string& kind, const std::string& text, const nlohmann::json& at) {
  const auto& a = at["rect"];
  std::vector<std::string> moves;
  for (std::size_t i = from; i < frames.size(); ++i) {
    const nlohmann::json* item = item_of(frames[i], kind, text);
    // A frame that does not draw the item is not a move, so an empty result does not prove that
    // the item was drawn.
    if (item == nullptr) continue;
    const auto& r = (*item)["rect"];
    const double height = r[3].get<double>() - r[1].get<double>();
    // For `at` [10, 20, 90, 40], a rectangle [10, 20, 120, 40] is accepted since only the right
    // edge differs, while [10, 20, 90, 44] is reported for its height of 24.
    if (r[0] != a[0] || r[1] != a[1] || height != a[3].get<double>() - a[1].get<double>())
      moves.push_back("frame " + std::to_string(i) + ": " + r.dump());
  }
  return moves;
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to choose a free one;
  // getsockname then reads the choice back. After the close another process may take the port, so
  // use it soon.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool make_site_certificate(const std::filesystem::path& dir, const std::string& alt_names) {
  namespace fs = std::filesystem;
  const fs::path& d = dir;
  fs::create_directories(d);
  auto run = [](std::vector<std::string> argv) {
    auto out = testkit::run_command(argv);
    return out && out->status == 0;
  };
  // The unnamed stream is closed at the end of this statement, so openssl finds the file complete.
  std::ofstream(d / "ext.cnf") << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\n";
  // The order matters, as the last step signs site.csr with the CA files of the first, and &&
  // stops at the first failure. -nodes leaves the keys without a passphrase, so openssl does not
  // prompt. The alternative names come in through -extfile at signing, since the request does not
  // carry them.
  return run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (d / "ca.key").string(), "-out",
              (d / "ca.pem").string(), "-days", "2", "-subj", "/CN=nilvo test CA"}) &&
         run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", (d / "site.key").string(), "-out",
              (d / "site.csr").string(), "-subj", "/CN=127.0.0.1"}) &&
         run({"openssl", "x509", "-req", "-in", (d / "site.csr").string(), "-CA", (d / "ca.pem").string(), "-CAkey",
              (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "site.pem").string(), "-days", "2", "-extfile",
              (d / "ext.cnf").string()});
}

}  // namespace nilvo::gui::testing
