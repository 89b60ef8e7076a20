/*
 * Plays the source side of an XDND drag, so that a window receives dropped files without a real
 * pointer drag. A connection and a 1x1 window that is never mapped are made first; enter() then
 * picks the target, claims the selection and announces the drag, and drop() or leave() ends it.
 * The target is remembered in the shared state, so enter() must come before either of them. The
 * file list itself travels through the XdndSelection selection, which drop() serves while it waits
 * for the target to finish.
 */
#include "gui/main/tests/xdnd_source.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

namespace nilvo::gui::testing {

struct XdndSource::State {
  Display* display = nullptr;
  ::Window source = 0;
  ::Window target = 0;
  Atom aware = 0, enter = 0, position = 0, leave = 0, drop = 0, finished = 0, selection = 0, uri_list = 0,
       action_copy = 0;
};

namespace {

// Each message carries the source window in l[0], which tells the target whom it is dealing with.
// The empty event mask makes the server deliver to the client that created the target window.
void send(XdndSource::State& s, Atom type, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = s.display;
  e.xclient.window = s.target;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(s.source);
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(s.display, s.target, False, NoEventMask, &e);
  XFlush(s.display);
}

// The next event within `ms` milliseconds, or none.
bool next_event(Display* display, XEvent& event, int ms) {
  // Events already queued in Xlib would not make the socket readable, so the queue is checked
  // before poll() waits.
  if (XPending(display) == 0) {
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
  }
  XNextEvent(display, &event);
  return true;
}

std::string file_uri(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::expected<std::unique_ptr<XdndSource>, std::string> XdndSource::open(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::unexpected("cannot open display " + display);
  std::unique_ptr<XdndSource> out(new XdndSource());
  out->state_ = std::make_unique<State>();
  State& s = *out->state_;
  s.display = d;
  s.source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  s.aware = XInternAtom(d, "XdndAware", False);
  s.enter = XInternAtom(d, "XdndEnter", False);
  s.position = XInternAtom(d, "XdndPosition", False);
  s.leave = XInternAtom(d, "XdndLeave", False);
  s.drop = XInternAtom(d, "XdndDrop", False);
  s.finished = XInternAtom(d, "XdndFinished", False);
  s.selection = XInternAtom(d, "XdndSelection", False);
  s.uri_list = XInternAtom(d, "text/uri-list", False);
  s.action_copy = XInternAtom(d, "XdndActionCopy", False);
  return out;
}

// The window goes first, since destroying it needs the connection that is closed next.
XdndSource::~XdndSource() {
  if (!state_ || state_->display == nullptr) return;
  XDestroyWindow(state_->display, state_->source);
  XCloseDisplay(state_->display);
}

bool XdndSource::enter(const std::string& window_id, int x, int y) {
  State& s = *state_;
  s.target = static_cast<::Window>(std::stoul(window_id));
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* data = nullptr;
  // A window without the XdndAware property does not take part in XDND, so the drag stops here,
  // before the selection is claimed.
  if (XGetWindowProperty(s.display, s.target, s.aware, 0, 1, False, XA_ATOM, &type, &format, &items, &left, &data) !=
          Success ||
      items == 0) {
    if (data != nullptr) XFree(data);
    return false;
  }
  XFree(data);
  XSetSelectionOwner(s.display, s.selection, s.source, CurrentTime);
  int root_x = 0, root_y = 0;
  ::Window child = 0;
  // x and y are relative to the target, while XdndPosition carries root coordinates.
  XTranslateCoordinates(s.display, s.target, DefaultRootWindow(s.display), x, y, &root_x, &root_y, &child);
  // The top byte holds protocol version 5; the low bit stays clear because the single offered type
  // fits in the message.
  send(s, s.enter, 5L << 24, static_cast<long>(s.uri_list), 0, 0);
  // Root x fills the upper 16 bits and y the lower: (300, 200) packs to 19661000.
  send(s, s.position, 0, (static_cast<long>(root_x) << 16) | root_y, CurrentTime, static_cast<long>(s.action_copy));
  return true;
}

bool XdndSource::leave() {
  send(*state_, state_->leave, 0, 0, 0, 0);
  return true;
}

bool XdndSource::drop(const std::vector<std::string>& paths, std::chrono::milliseconds within) {
  State& s = *state_;
  std::string list;
  for (const auto& p : paths) list += file_uri(p) + "\r\n";
  send(s, s.drop, 0, CurrentTime, 0, 0);
  const auto until = std::chrono::steady_clock::now() + within;
  // Waiting in slices of at most 100 ms keeps the deadline checked even when no events arrive.
  while (std::chrono::steady_clock::now() < until) {
    XEvent e{};
    if (!next_event(s.display, e, 100)) continue;
    if (e.type == SelectionRequest) {
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      // None tells the requestor that the conversion was refused; it stays so for targets other
      // than text/uri-list.
      reply.xselection.property = None;
      if (r.target == s.uri_list) {
        XChangeProperty(s.display, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = r.property;
      }
      // Sent after the property is written, because the requestor reads the property once this
      // notice arrives.
      XSendEvent(s.display, r.requestor, False, NoEventMask, &reply);
      XFlush(s.display);
    } else if (e.type == ClientMessage && e.xclient.message_type == s.finished) {
      return true;
    }
  }
  return false;
}

}  // namespace nilvo::gui::testing
