/*
 * Inspects and drives windows on a named X display for tests, through Xlib and XTest. Each call
 * opens its own display connection through DisplayHandle and closes it on return. It then looks up
 * the target by exact _NET_WM_NAME among the root's direct children. On top of that lookup come
 * checks of existence, mapping and geometry, a WM_DELETE_WINDOW close request, synthetic typing,
 * and an XDND source that drags file URIs onto a window. Clipboard reading and screenshots work on
 * the display as a whole.
 */
#include "support/x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "support/processes.hpp"

namespace corvanta::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace x11 {
namespace {

// Owns one connection to the display. d is null when the display cannot be opened, so every caller
// checks it first.
struct DisplayHandle {
  Display* d;
  explicit DisplayHandle(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~DisplayHandle() {
    if (d) XCloseDisplay(d);
  }
};

// Only top-level children of the root are searched, bottom of the stacking order first. The first
// one whose UTF-8 title matches exactly is returned, and windows without _NET_WM_NAME are skipped.
std::optional<Window> find(Display* d, const std::string& title) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return std::nullopt;
  const Atom name_atom = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // Reads at most 1024 32-bit units, 4096 bytes of title. For format-8 data, n counts bytes, so
    // it is the string length.
    if (XGetWindowProperty(d, children[i], name_atom, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data) {
      if (std::string(reinterpret_cast<char*>(data), n) == title) found = children[i];
      XFree(data);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

bool window_exists(const std::string& display, const std::string& title) {
  DisplayHandle h(display);
  return h.d && find(h.d, title).has_value();
}

bool window_mapped(const std::string& display, const std::string& title) {
  DisplayHandle h(display);
  if (!h.d) return false;
  auto w = find(h.d, title);
  XWindowAttributes attrs{};
  // IsViewable needs the window and all its ancestors mapped, so an unmapped window gives false.
  return w && XGetWindowAttributes(h.d, *w, &attrs) && attrs.map_state == IsViewable;
}

// Sends the same WM_DELETE_WINDOW client message a window manager sends. True means the message
// was sent, not that the window closed.
bool request_close(const std::string& display, const std::string& title) {
  DisplayHandle h(display);
  if (!h.d) return false;
  auto w = find(h.d, title);
  if (!w) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = *w;
  e.xclient.message_type = XInternAtom(h.d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(h.d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(h.d, *w, False, NoEventMask, &e);
  XFlush(h.d);
  return true;
}

std::optional<std::string> clipboard_text(const std::string& display) {
  DisplayHandle h(display);
  if (!h.d) return std::nullopt;
  // A 1x1 unmapped window acts as requestor; the clipboard owner writes the text into property on
  // it.
  Window w = XCreateSimpleWindow(h.d, DefaultRootWindow(h.d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(h.d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(h.d, "UTF8_STRING", False);
  const Atom property = XInternAtom(h.d, "CORVANTA_TEST_CLIP", False);
  XConvertSelection(h.d, clipboard, utf8, property, w, CurrentTime);
  XFlush(h.d);
  std::optional<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // When nothing is queued, waits on the connection's socket for up to 100 ms, then rechecks the
    // deadline.
    if (!XPending(h.d)) {
      pollfd p{ConnectionNumber(h.d), POLLIN, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    XEvent e;
    XNextEvent(h.d, &e);
    // SelectionNotify reaches the requestor whatever its event mask, so no input selection is
    // needed on w.
    if (e.type != SelectionNotify) continue;
    // None means there is no owner, or the owner could not give UTF-8 text; the result then stays
    // nullopt.
    if (e.xselection.property == None) break;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // Delete is True, so the property is removed once read. Up to 1<<20 32-bit units are read.
    if (XGetWindowProperty(h.d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
      out = std::string(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    break;
  }
  XDestroyWindow(h.d, w);
  return out;
}

bool screenshot(const std::string& display, const fs::path& file) {
  fs::create_directories(file.parent_path());
  // ImageMagick's import grabs the root window, which is the whole screen. Its own output goes to
  // side files next to the image.
  ChildProcess import({"import", "-display", display, "-window", "root", file.string()}, {path_env()},
                      file.string() + ".out", file.string() + ".err");
  auto code = import.wait_exit(30s);
  std::error_code ec;
  fs::remove(file.string() + ".out", ec);
  // The error file is kept only on failure, next to the image.
  if (code == 0) fs::remove(file.string() + ".err", ec);
  return code == 0;
}

std::optional<Geometry> window_geometry(const std::string& display, const std::string& title) {
  DisplayHandle h(display);
  if (!h.d) return std::nullopt;
  auto w = find(h.d, title);
  if (!w) return std::nullopt;
  Geometry g;
  XWindowAttributes attrs{};
  XGetWindowAttributes(h.d, *w, &attrs);
  Window child;
  // Translating the window's origin into root coordinates gives its position on screen; attrs
  // alone give it relative to the parent.
  XTranslateCoordinates(h.d, *w, DefaultRootWindow(h.d), 0, 0, &g.x, &g.y, &child);
  g.width = attrs.width;
  g.height = attrs.height;
  XSizeHints hints{};
  long supplied = 0;
  // The minimum size is filled in only when the hints carry PMinSize.
  if (XGetWMNormalHints(h.d, *w, &hints, &supplied) && (hints.flags & PMinSize)) {
    g.min_width = hints.min_width;
    g.min_height = hints.min_height;
  }
  XClassHint class_hint{};
  if (XGetClassHint(h.d, *w, &class_hint)) {
    g.wm_instance = class_hint.res_name ? class_hint.res_name : "";
    g.wm_class = class_hint.res_class ? class_hint.res_class : "";
    XFree(class_hint.res_name);
    XFree(class_hint.res_class);
  }
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(h.d, *w, XInternAtom(h.d, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL, &type, &format,
                         &n, &after, &data) == Success &&
      data) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);  // format 32 comes as longs
    // _NET_WM_ICON holds icons back to back, each as width, height, then width*height pixels. For
    // a 16x16 icon followed by a 32x32 one, i goes 0, then 2+256=258, collecting (16,16) and
    // (32,32). The i+1<n test stops once no full width-and-height pair is left.
    for (unsigned long i = 0; i + 1 < n;) {
      const auto width = static_cast<int>(values[i]), height = static_cast<int>(values[i + 1]);
      g.icon_sizes.emplace_back(width, height);
      i += 2 + static_cast<unsigned long>(width) * static_cast<unsigned long>(height);
    }
    XFree(data);
  }
  return g;
}

bool type_into(const std::string& display, const std::string& title, const std::string& text) {
  DisplayHandle h(display);
  if (!h.d) return false;
  auto w = find(h.d, title);
  if (!w) return false;
  XSetInputFocus(h.d, *w, RevertToParent, CurrentTime);
  XSync(h.d, False);
  std::this_thread::sleep_for(100ms);  // the toolkit takes the focus in before keys arrive
  const KeyCode shift = XKeysymToKeycode(h.d, XK_Shift_L);
  bool first = true;
  for (char c : text) {
    // For printable ASCII the keysym value equals the character code, so the byte serves as the
    // keysym; a newline becomes Return.
    const KeySym sym = c == '\n' ? XK_Return : static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = XKeysymToKeycode(h.d, sym);
    // A character with no key in the current keymap stops typing and returns false, with the
    // earlier characters already sent.
    if (code == 0) return false;
    // When the key's unshifted symbol differs from the wanted one, e.g. 'A' on the key whose level
    // 0 is 'a', Shift is held around the press.
    const bool shifted = XkbKeycodeToKeysym(h.d, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(h.d, shift, True, 0);
    XTestFakeKeyEvent(h.d, code, True, 0);
    XTestFakeKeyEvent(h.d, code, False, 0);
    if (shifted) XTestFakeKeyEvent(h.d, shift, False, 0);
    // Sync so that each key reaches the server before the pause.
    XSync(h.d, False);
    // A person's pace: the first key may open a field (a file chooser's location bar) that
    // must have the focus before the next keys come.
    std::this_thread::sleep_for(first ? 1000ms : 5ms);
    first = false;
  }
  return true;
}

bool drag_files(const std::string& display, const std::string& title, const std::vector<std::string>& paths,
                int moves, bool drop) {
  DisplayHandle h(display);
  if (!h.d) return false;
  Display* d = h.d;
  auto target = find(d, title);
  if (!target) return false;
  // An unmapped 1x1 window serves as drag source. It owns XdndSelection and is named in the first
  // field of every message.
  const Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  auto atom = [&](const char* name) { return XInternAtom(d, name, False); };
  const Atom selection = atom("XdndSelection"), uri_list = atom("text/uri-list");
  std::string list;
  for (const auto& p : paths) {
    // Each path becomes a file URI, and the lines are joined with CRLF as text/uri-list requires.
    char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    list += std::string(uri) + "\r\n";
    g_free(uri);
  }
  XSetSelectionOwner(d, selection, source, CurrentTime);

  auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = *target;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(source);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, *target, False, NoEventMask, &e);
    XFlush(d);
  };
  // Answers the target's requests for the paths until a message of `wanted` comes back.
  auto serve_until = [&](const char* wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!XPending(d)) {
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == SelectionRequest) {
        XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        // Only text/uri-list is served; other targets get a refusal, with property None.
        if (r.target == uri_list) {
          XChangeProperty(d, r.requestor, r.property, uri_list, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        XFlush(d);
      } else if (e.type == ClientMessage && e.xclient.message_type == atom(wanted)) {
        return true;
      }
    }
    return false;
  };
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, *target, &attrs);
  int x = 0, y = 0;
  Window child;
  // Aims at the target's centre in root coordinates, since XdndPosition carries root coordinates.
  XTranslateCoordinates(d, *target, DefaultRootWindow(d), attrs.width / 2, attrs.height / 2, &x, &y, &child);

  bool ok = true;
  // The enter message offers text/uri-list as the single type listed.
  send("XdndEnter", 5L << 24, static_cast<long>(uri_list), 0, 0);
  for (int i = 0; i <= moves && ok; ++i) {
    // Root x goes in the high 16 bits and y in the low ones: x=100, y=50 gives 6553650. Each of
    // the moves+1 positions is one pixel further right, so the target sees movement.
    send("XdndPosition", 0, ((x + i) << 16) | y, CurrentTime, static_cast<long>(atom("XdndActionCopy")));
    // Each position waits for its XdndStatus while answering data requests. A missing status
    // within 5 s stops further moves and makes the result false.
    ok = serve_until("XdndStatus");
  }
  if (drop) {
    send("XdndDrop", 0, CurrentTime, 0, 0);
    // The drop counts only once the target reports XdndFinished. When not dropping, Leave ends the
    // drag and the result reflects the moves alone.
    ok = ok && serve_until("XdndFinished");
  } else {
    send("XdndLeave", 0, 0, 0, 0);
  }
  XDestroyWindow(d, source);
  XFlush(d);
  return ok;
}

}  // namespace x11

}  // namespace corvanta::test
