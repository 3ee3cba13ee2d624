// A recording X client for the end-to-end tests: one window over the whole screen that
// prints one JSON line per pointer button and key event it receives, with the character a
// key press gives under the current keyboard map and modifiers. With --animate it repaints
// a strip of the window about 30 times a second, so a screen capture always has new
// frames to send; --background=RRGGBB paints the window in that colour instead of white, so
// tests can tell screens apart. It ends on SIGTERM or when its standard input closes.
//   {"type":"ready","width":W,"height":H}
//   {"type":"button","press":true,"button":1,"x":X,"y":Y}   (root coordinates)
//   {"type":"key","press":true,"keycode":38,"keysym":97,"text":"a"}

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/json_dump.hpp"
#include "common/utf8.hpp"

namespace {

// The character a keysym stands for: Latin-1 keysyms are their code point, Unicode
// keysyms carry it below 0x1000000; anything else (modifiers, function keys) is none.
char32_t keysym_char(KeySym keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return static_cast<char32_t>(keysym);
  if ((keysym & 0xff000000UL) == 0x01000000UL) return static_cast<char32_t>(keysym & 0x00ffffffUL);
  return 0;
}

// A JSON string of one character, escaped as every writer of the project escapes.
std::string json_text(char32_t c) {
  std::string utf8;
  kestro::append_utf8(utf8, c);
  std::string out;
  kestro::append_json_string(out, utf8);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool animate = false;
  unsigned long background = 0xffffff;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--animate") == 0) animate = true;
    if (std::strncmp(argv[i], "--background=", 13) == 0) background = std::strtoul(argv[i] + 13, nullptr, 16);
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x_recorder: cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = background;  // a 24-bit TrueColor screen: the pixel is 0xRRGGBB
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  Window window = XCreateWindow(display, root, 0, 0, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(display, window);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) break;
  }
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  GC gc = XCreateGC(display, window, 0, nullptr);
  std::printf("{\"type\":\"ready\",\"width\":%d,\"height\":%d}\n", width, height);
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  constexpr auto kFrame = std::chrono::milliseconds(33);
  auto next_paint = Clock::now();
  unsigned long tick = 0;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      switch (event.type) {
        case MappingNotify:
          // The input side rebinds spare keycodes for text: follow the new map.
          XRefreshKeyboardMapping(&event.xmapping);
          break;
        case KeyPress:
        case KeyRelease: {
          char bytes[16];
          KeySym keysym = NoSymbol;
          XLookupString(&event.xkey, bytes, sizeof bytes, &keysym, nullptr);
          const bool press = event.type == KeyPress;
          const char32_t c = press ? keysym_char(keysym) : 0;
          std::printf("{\"type\":\"key\",\"press\":%s,\"keycode\":%u,\"keysym\":%lu,\"text\":%s}\n",
                      press ? "true" : "false", event.xkey.keycode, keysym, c ? json_text(c).c_str() : "\"\"");
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          std::printf("{\"type\":\"button\",\"press\":%s,\"button\":%u,\"x\":%d,\"y\":%d}\n",
                      event.type == ButtonPress ? "true" : "false", event.xbutton.button, event.xbutton.x_root,
                      event.xbutton.y_root);
          break;
        default:
          break;
      }
    }
    std::fflush(stdout);
    int timeout = -1;
    if (animate) {
      auto now = Clock::now();
      if (now >= next_paint) {
        // A bar that sweeps across the top of the window in changing shades.
        ++tick;
        XSetForeground(display, gc, background);
        XFillRectangle(display, window, gc, 0, 0, width, 40);
        XSetForeground(display, gc, (tick * 0x0a1f37UL) & 0xffffffUL);
        XFillRectangle(display, window, gc, static_cast<int>((tick * 16) % static_cast<unsigned long>(width)), 0, 64,
                       40);
        XFlush(display);
        next_paint = now + kFrame;
      }
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next_paint - now).count());
      if (timeout < 0) timeout = 0;
    }
    if (poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) break;
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
  }
  XFreeGC(display, gc);
  XCloseDisplay(display);
  return 0;
}
