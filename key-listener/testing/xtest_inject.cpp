// Presses and releases exact X keycodes through XTEST, for tests:
//
//   tulm-xtest-inject down 62 up 62 ...
//
// Keycodes are sent as they are: xdotool picks keycodes by keysym (and
// presses Shift_L with Shift_R), which tests of key positions cannot use.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3 || (argc - 1) % 2 != 0) {
    std::fprintf(stderr, "usage: tulm-xtest-inject (down|up) KEYCODE ...\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "tulm-xtest-inject: cannot open display\n");
    return 1;
  }
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    std::fprintf(stderr, "tulm-xtest-inject: no XTEST\n");
    return 1;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    bool press = std::strcmp(argv[i], "down") == 0;
    if (!press && std::strcmp(argv[i], "up") != 0) {
      std::fprintf(stderr, "tulm-xtest-inject: %s is neither down nor up\n", argv[i]);
      return 2;
    }
    char* end = nullptr;
    long keycode = std::strtol(argv[i + 1], &end, 10);
    if (*end != '\0' || keycode < 8 || keycode > 255) {
      std::fprintf(stderr, "tulm-xtest-inject: bad keycode %s\n", argv[i + 1]);
      return 2;
    }
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), press ? True : False, CurrentTime);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
