// A small X client for the input tests: a window over the whole screen that prints one
// line per input event it receives. It ends when its standard input closes.
//   ready
//   key_press <keycode> <keysym hex> / key_release ...
//   button_press <button> <x> <y> / button_release ...
//   motion <x> <y>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

int main() {
  // A core-protocol client: each MappingNotify reaches the loop in event order and the next
  // lookup reads the keymap afresh. Through Xlib's XKB path no MappingNotify reaches the loop
  // and lookups were seen to keep a spare keycode's earlier binding after it was rebound.
  XkbIgnoreExtension(True);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "recorder: cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask =
      KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
  Window window =
      XCreateWindow(display, root, 0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(display, window);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) break;
  }
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);

  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      switch (event.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&event.xmapping);
          break;
        case KeyPress:
        case KeyRelease:
          std::printf("%s %u 0x%lx\n", event.type == KeyPress ? "key_press" : "key_release", event.xkey.keycode,
                      XLookupKeysym(&event.xkey, 0));
          break;
        case ButtonPress:
        case ButtonRelease:
          std::printf("%s %u %d %d\n", event.type == ButtonPress ? "button_press" : "button_release",
                      event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root);
          break;
        case MotionNotify:
          std::printf("motion %d %d\n", event.xmotion.x_root, event.xmotion.y_root);
          break;
        default:
          break;
      }
    }
    std::fflush(stdout);
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) break;
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
  }
  XCloseDisplay(display);
  return 0;
}
