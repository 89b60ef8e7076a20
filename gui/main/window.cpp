#include "gui/main/window.hpp"

#include "core/text.hpp"
#include "gui/app/frame_modals.hpp"
#include "gui/app/icon.hpp"
#include "gui/app/settings_mirror.hpp"
#include "gui/app/trace.hpp"
#include "gui/main/canvas.hpp"
#include "gui/main/drag_watch.hpp"
#include "gui/toolkit/damage.hpp"
#include "gui/toolkit/text_field.hpp"
#include "runtime/time_budget.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <stb_image_write.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nilvo::gui {

static_assert(static_cast<int>(toolkit::Key::Escape) == GLFW_KEY_ESCAPE);
static_assert(static_cast<int>(toolkit::Key::A) == GLFW_KEY_A);
static_assert(static_cast<int>(toolkit::Key::KeypadEnter) == GLFW_KEY_KP_ENTER);
static_assert(static_cast<int>(toolkit::Key::Kp9) == GLFW_KEY_KP_9);
static_assert(static_cast<int>(toolkit::Key::RightSuper) == GLFW_KEY_RIGHT_SUPER);

namespace {

// The least time between two frames that background work asked for, the pace the pages that
// poll keep too (120 ms and more): a folder's files and a transfer's ticks arrive faster than
// anyone reads them, and each frame costs a software renderer about as much processor time as the
// engine spends on a hundred small files. An event after a quiet spell is drawn at once.
constexpr std::chrono::milliseconds kBackgroundFrameGap{100};

// What the callbacks gathered since the last frame.
struct Pending {
  std::vector<toolkit::KeyEvent> keys;
  std::string text;
  bool pressed[3] = {false, false, false};
  float wheel = 0, wheel_h = 0;
  std::vector<DroppedItem> dropped;
  std::optional<ImVec2> pointer;
  bool focused = true;
  bool input = false;  // something arrived that a frame must see
  bool exposed = false;  // the window system lost the window's pixels: show the canvas again
};

// The per-frame trace a test asks for, appended to: created 0600 (its lines hold the room code
// field), an own file found wider narrowed to 0600, and never written through a symbolic link.
class TraceFile {
 public:
  explicit TraceFile(const std::optional<std::filesystem::path>& path) {
    if (!path) return;
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    file_ = ::fdopen(fd, "a");
    if (file_ == nullptr) ::close(fd);
  }
  ~TraceFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  bool is_open() const { return file_ != nullptr; }
  void line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
};

Pending* pending_of(GLFWwindow* w) { return static_cast<Pending*>(glfwGetWindowUserPointer(w)); }

void on_key(GLFWwindow* w, int key, int, int action, int mods) {
  if (key < 0 || key >= toolkit::kKeyCodeLimit) return;
  auto* p = pending_of(w);
  p->keys.push_back({static_cast<toolkit::Key>(key), static_cast<toolkit::KeyAction>(action), static_cast<std::uint8_t>(mods & 0x0F)});
  p->input = true;
}
void on_char(GLFWwindow* w, unsigned int cp) {
  // Every character, those above U+FFFF too (the toolkit's fields take them, text_field.hpp).
  core::append_utf8(pending_of(w)->text, static_cast<char32_t>(cp));
  pending_of(w)->input = true;
}
// Where the pointer is now, as the window system says: the pointer that came back over the window
// without moving (a file dialog that covered it closed) has sent no motion.
void read_pointer(GLFWwindow* w) {
  double x = 0, y = 0;
  glfwGetCursorPos(w, &x, &y);
  pending_of(w)->pointer = ImVec2(static_cast<float>(x), static_cast<float>(y));
}
void on_button(GLFWwindow* w, int button, int action, int) {
  if (button < 0 || button > 2) return;
  // A press lands where the pointer is, also when no motion told the window where that is.
  if (!pending_of(w)->pointer) read_pointer(w);
  if (action == GLFW_PRESS) pending_of(w)->pressed[button] = true;
  pending_of(w)->input = true;
}
void on_cursor(GLFWwindow* w, double x, double y) {
  pending_of(w)->pointer = ImVec2(static_cast<float>(x), static_cast<float>(y));
  pending_of(w)->input = true;
}
void on_enter(GLFWwindow* w, int entered) {
  if (entered) {
    read_pointer(w);
  } else {
    pending_of(w)->pointer.reset();
  }
  pending_of(w)->input = true;
}
void on_scroll(GLFWwindow* w, double x, double y) {
  pending_of(w)->wheel += static_cast<float>(y);
  pending_of(w)->wheel_h += static_cast<float>(x);
  pending_of(w)->input = true;
}
void on_drop(GLFWwindow* w, int count, const char** paths) {
  for (int i = 0; i < count; ++i) {
    pending_of(w)->dropped.push_back(DroppedItem{paths[i] != nullptr ? std::optional<std::string>(paths[i]) : std::nullopt});
  }
  pending_of(w)->input = true;
}
// The test drop: the file's paths as one drop through the window's own drop callback.
void deliver_test_drop(GLFWwindow* window, const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::vector<const char*> paths;
  for (const auto& l : lines) paths.push_back(l.c_str());
  on_drop(window, static_cast<int>(paths.size()), paths.data());
}

void on_focus(GLFWwindow* w, int focused) {
  pending_of(w)->focused = focused != 0;
  pending_of(w)->input = true;
}
void on_refresh(GLFWwindow* w) {
  pending_of(w)->input = true;
  pending_of(w)->exposed = true;
}
// A new size is drawn at once and shown whole: the X server sends no Expose for a window made
// smaller when it keeps the old picture (the window's bit gravity), so the refresh alone would
// leave the old picture until the next input.
void on_framebuffer_size(GLFWwindow* w, int, int) { on_refresh(w); }

// Through the toolkit's fields' form while one is drawn (text_field.hpp).
const char* get_clipboard(void* user) {
  return toolkit::clipboard_to_field(glfwGetClipboardString(static_cast<GLFWwindow*>(user)));
}
void set_clipboard(void* user, const char* text) {
  glfwSetClipboardString(static_cast<GLFWwindow*>(user), toolkit::clipboard_from_field(text).c_str());
}

ViewportInfo viewport_of(GLFWwindow* window) {
  ViewportInfo vp;
  int x = 0, y = 0, w = 0, h = 0, fw = 0, fh = 0;
  glfwGetWindowPos(window, &x, &y);
  glfwGetWindowSize(window, &w, &h);
  glfwGetFramebufferSize(window, &fw, &fh);
  vp.pixels_per_point = w > 0 ? static_cast<float>(fw) / static_cast<float>(w) : 1.0f;
  vp.inner_pos = ImVec2(static_cast<float>(x), static_cast<float>(y));
  vp.inner_size = ImVec2(static_cast<float>(w), static_cast<float>(h));
  int left = 0, top = 0, right = 0, bottom = 0;
  glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
  vp.outer_pos = ImVec2(static_cast<float>(x - left), static_cast<float>(y - top));
  vp.outer_size = ImVec2(static_cast<float>(w + left + right), static_cast<float>(h + top + bottom));
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
      vp.monitor_size = ImVec2(static_cast<float>(mode->width), static_cast<float>(mode->height));
    }
  }
  return vp;
}

void apply_viewport_commands(GLFWwindow* window, const std::vector<ViewportCommand>& commands) {
  for (const auto& c : commands) {
    if (const auto* size = std::get_if<SetInnerSize>(&c)) {
      glfwSetWindowSize(window, static_cast<int>(size->size.x), static_cast<int>(size->size.y));
    } else if (const auto* pos = std::get_if<SetOuterPosition>(&c)) {
      int left = 0, top = 0, right = 0, bottom = 0;
      glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
      glfwSetWindowPos(window, static_cast<int>(pos->pos.x) + left, static_cast<int>(pos->pos.y) + top);
    } else if (std::holds_alternative<CloseWindow>(c)) {
      glfwSetWindowShouldClose(window, GLFW_TRUE);
    }
  }
}

// Set when a texture is made or released: pixels may change that the draw data does not show
// (an id given again to another picture), so the next frame is drawn whole.
bool textures_changed = false;

ImTextureID make_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
  textures_changed = true;
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, rgba);
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));
}

void release_texture(ImTextureID texture) {
  textures_changed = true;
  const auto id = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
  glDeleteTextures(1, &id);
}

void write_screenshot(const std::filesystem::path& file, int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  stbi_flip_vertically_on_write(1);
  const std::string path = file.string();
  const std::string temp = path + ".part";
  if (stbi_write_png(temp.c_str(), width, height, 4, pixels.data(), width * 4) != 0) {
    std::filesystem::rename(temp, path);
  } else {
    std::fprintf(stderr, "nilvo: screenshot: cannot write %s\n", path.c_str());
  }
}

struct Cursors {
  GLFWcursor* shapes[ImGuiMouseCursor_COUNT] = {};
  Cursors() {
    shapes[ImGuiMouseCursor_Arrow] = glfwCreateStandardCursor(GLFW_ARROW_CURSOR);
    shapes[ImGuiMouseCursor_TextInput] = glfwCreateStandardCursor(GLFW_IBEAM_CURSOR);
    shapes[ImGuiMouseCursor_ResizeNS] = glfwCreateStandardCursor(GLFW_VRESIZE_CURSOR);
    shapes[ImGuiMouseCursor_ResizeEW] = glfwCreateStandardCursor(GLFW_HRESIZE_CURSOR);
    shapes[ImGuiMouseCursor_Hand] = glfwCreateStandardCursor(GLFW_HAND_CURSOR);
  }
  ~Cursors() {
    for (auto* c : shapes) {
      if (c != nullptr) glfwDestroyCursor(c);
    }
  }
  void show(GLFWwindow* window, ImGuiMouseCursor shape) {
    GLFWcursor* c = shape >= 0 && shape < ImGuiMouseCursor_COUNT ? shapes[shape] : nullptr;
    glfwSetCursor(window, c != nullptr ? c : shapes[ImGuiMouseCursor_Arrow]);
  }
};

// The processor time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  return std::chrono::duration<double, std::milli>(runtime::thread_cpu_time()).count();
}

// How long the loop may sleep before the earliest wanted frame; none: until input.
std::optional<double> seconds_until(std::optional<runtime::SteadyTime> due, runtime::SteadyTime now) {
  if (!due) return std::nullopt;
  return std::max(0.0, std::chrono::duration<double>(*due - now).count());
}

// Whether GLFW is initialised, for the wakes of other threads: background work and the signal
// handler may ask for a frame while the window is being made or after it is gone, when GLFW
// would refuse (and report) the empty event.
std::mutex live_mutex;
bool glfw_live = false;

void set_glfw_live(bool live) {
  std::lock_guard lock(live_mutex);
  glfw_live = live;
}

}  // namespace

void wake_window_loop() {
  std::lock_guard lock(live_mutex);
  if (glfw_live) glfwPostEmptyEvent();
}

int run_window(const WindowOptions& options, LoopSignals& signals, runtime::Clock& clock, const AppFactory& make_app) {
  glfwSetErrorCallback([](int code, const char* text) { std::fprintf(stderr, "nilvo: window: %s (%d)\n", text, code); });
  if (glfwInit() == GLFW_FALSE) return 1;
  set_glfw_live(true);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "nilvo");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "nilvo");
  GLFWwindow* window = glfwCreateWindow(1280, 940, "nilvo", nullptr, nullptr);
  if (window == nullptr) {
    set_glfw_live(false);
    glfwTerminate();
    return 1;
  }
  glfwSetWindowSizeLimits(window, 900, 600, GLFW_DONT_CARE, GLFW_DONT_CARE);
  IconImage icon = app_icon_image();
  GLFWimage image{static_cast<int>(icon.width), static_cast<int>(icon.height), icon.rgba.data()};
  glfwSetWindowIcon(window, 1, &image);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  Pending pending;
  glfwSetWindowUserPointer(window, &pending);
  glfwSetKeyCallback(window, on_key);
  glfwSetCharCallback(window, on_char);
  glfwSetMouseButtonCallback(window, on_button);
  glfwSetCursorPosCallback(window, on_cursor);
  glfwSetCursorEnterCallback(window, on_enter);
  glfwSetScrollCallback(window, on_scroll);
  glfwSetDropCallback(window, on_drop);
  // Items dragged over the window, which GLFW does not report: the drop hint's input.
  DragWatch drag(window);
  glfwSetWindowFocusCallback(window, on_focus);
  glfwSetWindowRefreshCallback(window, on_refresh);
  glfwSetFramebufferSizeCallback(window, on_framebuffer_size);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  const std::string ini = options.ini_file ? options.ini_file->string() : std::string();
  io.IniFilename = options.ini_file ? ini.c_str() : nullptr;
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
  // The arrows move the focus between items, Space and Enter press the focused one (fed from the
  // frame's key log through io.KeysDown); Tab and Shift+Tab move it through every control in
  // drawing order (the toolkit's tab ring: ImGui 1.86 tabs through text fields only), so Tab is
  // not ImGui's.
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.ClipboardUserData = window;
  io.GetClipboardTextFn = get_clipboard;
  io.SetClipboardTextFn = set_clipboard;
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = -1;
  io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
  io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
  io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
  io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
  io.KeyMap[ImGuiKey_PageUp] = GLFW_KEY_PAGE_UP;
  io.KeyMap[ImGuiKey_PageDown] = GLFW_KEY_PAGE_DOWN;
  io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
  io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
  io.KeyMap[ImGuiKey_Insert] = GLFW_KEY_INSERT;
  io.KeyMap[ImGuiKey_Delete] = GLFW_KEY_DELETE;
  io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
  io.KeyMap[ImGuiKey_Space] = GLFW_KEY_SPACE;
  io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
  io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
  io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
  io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
  io.KeyMap[ImGuiKey_C] = GLFW_KEY_C;
  io.KeyMap[ImGuiKey_V] = GLFW_KEY_V;
  io.KeyMap[ImGuiKey_X] = GLFW_KEY_X;
  io.KeyMap[ImGuiKey_Y] = GLFW_KEY_Y;
  io.KeyMap[ImGuiKey_Z] = GLFW_KEY_Z;
  ImGui_ImplOpenGL3_Init("#version 130");

  auto repaint = std::make_shared<RepaintSignal>(clock, wake_window_loop);
  float scale_x = 1.0f, scale_y = 1.0f;
  glfwGetWindowContentScale(window, &scale_x, &scale_y);
  std::unique_ptr<GuiApp> app = make_app(repaint, scale_x > 0 ? scale_x : 1.0f);
  // Textures are made on this thread, with the window's context current.
  app->textures.make = make_texture;
  app->textures.release = release_texture;
  std::optional<Cursors> cursors;  // GLFW's, so given back before it ends
  cursors.emplace();
  FrameDriver driver;
  // Only what changed is drawn again, into the canvas; a frame that changed nothing is not shown.
  toolkit::DamageTracker damage;
  Canvas canvas(window);
  TraceFile trace(options.trace_file);
  app->toolkit.tracing = trace.is_open();
  ReceiveRowsTrace traced_rows;

  const auto started = clock.now();
  std::optional<runtime::SteadyTime> due = clock.now();  // the first frame
  std::optional<runtime::SteadyTime> last_frame;  // when the latest frame began
  bool held[3] = {false, false, false};
  bool settling = false;  // this frame is the settling frame the last one asked for
  int settle_frames = 0;
  bool prompted_last = false;  // the last frame came of input (or moved the window)
  bool settle_after_input = false;  // the frames settling now came of such a frame
  while (!signals.quit) {
    // The user closes the window (the window manager's close): while a transfer runs it asks
    // first, and the window stays until the answer says to stop and quit.
    if (glfwWindowShouldClose(window)) {
      if (!ask_before_closing(*app)) break;
      glfwSetWindowShouldClose(window, GLFW_FALSE);
      due = clock.now();
    }
    if (auto wait = seconds_until(due, clock.now())) {
      if (*wait > 0) glfwWaitEventsTimeout(*wait);
      else glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
    if (signals.quit) break;
    const auto now = clock.now();
    if (auto asked = repaint->take()) {
      // Background work (a folder's files, the ticks of a transfer) draws at most one frame per
      // kBackgroundFrameGap after the last one; input is drawn at once.
      if (last_frame) asked = std::max(*asked, *last_frame + kBackgroundFrameGap);
      if (!due || *asked < *due) due = asked;
    }
    // A press in the window ends any drag that its source left without telling.
    if (pending.pressed[0] || pending.pressed[1] || pending.pressed[2]) drag.forget();
    if (drag.take_change()) pending.input = true;
    const bool screenshot = signals.screenshot.exchange(false);
    if (signals.drop.exchange(false) && options.test_drop_file) deliver_test_drop(window, *options.test_drop_file);
    if (!pending.input && !screenshot && (!due || *due > now)) continue;

    FrameInput input;
    input.now = now;
    input.keys = std::move(pending.keys);
    input.text = std::move(pending.text);
    input.pointer.pos = pending.pointer;
    for (int b = 0; b < 3; ++b) {
      held[b] = glfwGetMouseButton(window, b) == GLFW_PRESS;
      input.pointer.down[b] = held[b];
      input.pointer.pressed[b] = pending.pressed[b];
    }
    input.pointer.wheel = pending.wheel;
    input.pointer.wheel_h = pending.wheel_h;
    input.dropped = std::move(pending.dropped);
    input.hovering_files = drag.hovering();
    input.focused = pending.focused;
    input.os_theme = app->os_theme->load();
    input.viewport = viewport_of(window);
    const bool had_input = pending.input;
    const bool had_exposure = pending.exposed;
    const auto pointer = pending.pointer;
    const bool focused = pending.focused;
    pending = Pending{};
    pending.pointer = pointer;
    pending.focused = focused;

    const auto frame_start = clock.now();
    last_frame = frame_start;
    const double cpu_start = thread_cpu_ms();
    // Characters the last frames drew without a glyph: the atlas again with them, and its texture.
    if (const auto rebuild = clock.now(); toolkit::refresh_font_atlas(app->toolkit, *io.Fonts)) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
      textures_changed = true;
      const std::chrono::duration<double, std::milli> took = clock.now() - rebuild;
      app->toolkit.atlas_glyphs.last_build_ms = took.count();
    }
    ImGui_ImplOpenGL3_NewFrame();  // the renderer's objects and the font texture, on first use
    FrameOutput out = driver.run(*app, input);
    apply_viewport_commands(window, out.viewport_commands);
    for (const auto& action : out.platform_actions) {
      if (std::holds_alternative<RequestAttention>(action)) glfwRequestWindowAttention(window);
    }
    run_platform_actions(*app, out.platform_actions);
    cursors->show(window, ImGui::GetMouseCursor());

    const auto updated = clock.now();
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(window, &fw, &fh);
    glViewport(0, 0, fw, fh);
    const auto fill = app->toolkit.palette.panel_fill;
    ImDrawData& drawn = *ImGui::GetDrawData();
    if (std::exchange(textures_changed, false)) damage.invalidate();
    const auto rects = damage.update(drawn);
    const bool shown = !rects.empty() || screenshot || had_exposure || !canvas.usable();
    long long drawn_px = 0;
    auto drew = updated;
    bool swap = !canvas.usable();
    if (canvas.usable()) {
      if (!rects.empty()) canvas.draw(drawn, rects, fill);
      // Traced, the draw waits until the renderer has drawn it (a software renderer draws on
      // threads of its own, and the copy to the screen would wait for them anyway), so that the
      // draw's time holds the drawing and the show's only the copy and the swap.
      if (trace.is_open() && !rects.empty()) glFinish();
      drew = clock.now();
      // The screenshot reads the whole back buffer; an exposed window wants all of it again.
      if (shown) swap = canvas.show(rects, screenshot || had_exposure);
      for (const auto& r : rects) drawn_px += r.area();
    }
    if (!canvas.usable()) {  // no canvas: every frame whole, straight into the back buffer
      glClearColor(fill.r / 255.0f, fill.g / 255.0f, fill.b / 255.0f, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(&drawn);
      if (trace.is_open()) glFinish();
      drew = clock.now();
      drawn_px = static_cast<long long>(fw) * fh;
      swap = true;
    }
    if (screenshot && options.screenshot_file) write_screenshot(*options.screenshot_file, fw, fh);
    if (swap) glfwSwapBuffers(window);
    const auto frame_end = clock.now();
    const double cpu_end = thread_cpu_ms();

    // ImGui settles hover states, auto-sized windows and the release of a tap a frame later.
    const bool prompted = had_input || !out.viewport_commands.empty();
    if (prompted) out.request_repaint(std::chrono::milliseconds(0));
    // So do tables (their columns) and windows that just appeared: a frame that changed pixels
    // and has no frame to follow it gets one, at most twice in a row (a page that changes in
    // every frame of its own accord is not kept drawing). After frames that no input started
    // (background work's), it comes at background work's pace: otherwise each of a folder's
    // frames brought two more at once, each with the files saved meanwhile.
    if (!settling) {
      settle_frames = 0;
      settle_after_input = prompted_last;
    }
    prompted_last = prompted;
    settling = !rects.empty() && !out.repaint_after && settle_frames < 2;
    if (settling) {
      ++settle_frames;
      if (settle_after_input) out.request_repaint(std::chrono::milliseconds(0));
    }
    due.reset();
    if (out.repaint_after) due = clock.now() + *out.repaint_after;
    if (settling && !settle_after_input) due = frame_start + kBackgroundFrameGap;
    if (trace.is_open()) {
      FrameTiming timing;
      timing.frame = driver.frames();
      timing.since_start_ms = std::chrono::duration<double, std::milli>(frame_start - started).count();
      const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
      timing.frame_ms = ms(frame_end - frame_start);
      timing.update_ms = ms(updated - frame_start);
      timing.draw_ms = ms(drew - updated);
      timing.show_ms = ms(frame_end - drew);
      timing.cpu_ms = cpu_end - cpu_start;
      timing.shown = shown;
      timing.drawn_px = drawn_px;
      timing.rects = canvas.usable() ? static_cast<int>(rects.size()) : 1;
      timing.triangles = drawn.TotalIdxCount / 3;
      timing.vertices = drawn.TotalVtxCount;
      trace.line(frame_trace_line(*app, out, timing, io.DisplaySize, traced_rows));
    }
  }

  on_exit(*app);
  app.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext();
  cursors.reset();
  glfwDestroyWindow(window);
  set_glfw_live(false);
  glfwTerminate();
  return 0;
}

}  // namespace nilvo::gui
