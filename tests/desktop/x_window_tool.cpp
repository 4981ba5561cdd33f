// Looks at a program's window from another X client, as the user's desktop
// sees it, for the window checks and the footprint benchmark:
//   x_window_tool find PID TITLE   prints the id of the top-level window of
//                                  process PID titled TITLE (exit 1: none)
//   x_window_tool state ID         prints "viewable", "unviewable",
//                                  "unmapped" or "gone"
//   x_window_tool close ID         asks the window to close as a window
//                                  manager's close button does
//   x_window_tool shot ID FILE     writes what the window shows as a PPM
//   x_window_tool key ID KEYSYM    gives the window the keyboard's focus and
//                                  presses the key (a keysym name such as
//                                  "Return") as the keyboard does
// The X server is asked directly: what a toolkit believes of its own window
// proves nothing about what is on screen.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool bad_window = false;

int note_error(Display*, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadMatch ||
      error->error_code == BadDrawable)
    bad_window = true;
  return 0;
}

// A one-item property of 32-bit format (a CARDINAL or a WINDOW).
bool long_property(Display* display, Window window, Atom name, Atom kind, unsigned long& value) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, 1, False, kind, &type, &format, &count, &after,
                         &data) != Success)
    return false;
  const bool found = data != nullptr && count == 1 && format == 32;
  if (found) value = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return found;
}

std::string title_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024,
                         False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return title;
}

// The toolkit also gives its hidden client-leader window the pid and the
// title; that one is its own leader.
bool is_client_leader(Display* display, Window window) {
  unsigned long leader = 0;
  return long_property(display, window, XInternAtom(display, "WM_CLIENT_LEADER", False), XA_WINDOW,
                       leader) &&
         leader == window;
}

int find(Display* display, unsigned long pid, const std::string& title) {
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 1;
  int status = 1;
  for (unsigned int i = 0; i < count && status != 0; ++i) {
    unsigned long owner = 0;
    if (long_property(display, children[i], pid_atom, XA_CARDINAL, owner) && owner == pid &&
        title_of(display, children[i]) == title && !is_client_leader(display, children[i])) {
      std::printf("0x%lx\n", children[i]);
      status = 0;
    }
  }
  if (children != nullptr) XFree(children);
  return status;
}

int state(Display* display, Window window) {
  XWindowAttributes attributes{};
  const bool read = XGetWindowAttributes(display, window, &attributes) != 0;
  XSync(display, False);
  if (!read || bad_window) {
    std::puts("gone");
  } else if (attributes.map_state == IsViewable) {
    std::puts("viewable");
  } else if (attributes.map_state == IsUnviewable) {
    std::puts("unviewable");
  } else {
    std::puts("unmapped");
  }
  return 0;
}

int close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return bad_window ? 1 : 0;
}

// One 8-bit channel of a true-colour pixel.
unsigned char channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const unsigned long value = (pixel & mask) >> __builtin_ctzl(mask);
  const unsigned long top = mask >> __builtin_ctzl(mask);
  return static_cast<unsigned char>(value * 255 / top);
}

int shot(Display* display, Window window, const char* path) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return 1;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  XSync(display, False);
  if (image == nullptr || bad_window) return 1;
  FILE* out = std::fopen(path, "wb");
  if (out == nullptr) {
    XDestroyImage(image);
    return 1;
  }
  std::fprintf(out, "P6\n%d %d\n255\n", image->width, image->height);
  std::vector<unsigned char> row(static_cast<std::size_t>(image->width) * 3);
  for (int y = 0; y < image->height; ++y) {
    const char* line = image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
    for (int x = 0; x < image->width; ++x) {
      // The usual 32-bit layout read directly; XGetPixel for the rest.
      unsigned long pixel = 0;
      if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
        std::uint32_t word = 0;
        std::memcpy(&word, line + static_cast<std::ptrdiff_t>(x) * 4, 4);
        pixel = word;
      } else {
        pixel = XGetPixel(image, x, y);
      }
      row[x * 3 + 0] = channel(pixel, image->red_mask);
      row[x * 3 + 1] = channel(pixel, image->green_mask);
      row[x * 3 + 2] = channel(pixel, image->blue_mask);
    }
    std::fwrite(row.data(), 1, row.size(), out);
  }
  std::fclose(out);
  XDestroyImage(image);
  return 0;
}

// Through the server's test extension, so the toolkit gets the key as it
// gets one typed: a key event sent by another client is marked as such.
int key(Display* display, Window window, const char* name) {
  const KeySym keysym = XStringToKeysym(name);
  const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (code == 0 || !XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
    return 1;
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  if (bad_window) return 1;
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XSync(display, False);
  return bad_window ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_window_tool: no display\n");
    return 2;
  }
  XSetErrorHandler(note_error);
  int status = 2;
  if (command == "find" && argc == 4) {
    status = find(display, std::strtoul(argv[2], nullptr, 10), argv[3]);
  } else if (command == "state" && argc == 3) {
    status = state(display, std::strtoul(argv[2], nullptr, 0));
  } else if (command == "close" && argc == 3) {
    status = close(display, std::strtoul(argv[2], nullptr, 0));
  } else if (command == "shot" && argc == 4) {
    status = shot(display, std::strtoul(argv[2], nullptr, 0), argv[3]);
  } else if (command == "key" && argc == 4) {
    status = key(display, std::strtoul(argv[2], nullptr, 0), argv[3]);
  } else {
    std::fprintf(stderr,
                 "usage: x_window_tool find PID TITLE | state ID | close ID | shot ID FILE | "
                 "key ID KEYSYM\n");
  }
  XCloseDisplay(display);
  return status;
}
