// Keyboard events from an X server: XInput2 raw key events, which report
// every key press system-wide by keycode. Raw events only observe, so
// nothing is ever swallowed here, whatever the state machine decides.
#include "key-listener/backend.h"
#include "key-listener/keys.h"
#include "key-listener/xkeys.h"

#include <cstdio>
#include <exception>
#include <set>
#include <unistd.h>

// Last: Xlib defines macros (Bool, Status, None) that other headers trip on.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace tulm::keylistener {
namespace {

class X11Backend;

// Xlib's error handlers are plain functions; they reach the one backend here.
X11Backend* activeBackend = nullptr;
bool protocolError = false;

class X11Backend final : public Backend {
 public:
  Capability capability() const override {
    return Capability{
        .backend = "x11-xinput2",
        .physicalSingleKey = true,
        .conditionalBlock = false,
        .canDistinguishSides = true,
    };
  }

  // X has no permission to watch the keyboard beyond reaching the display.
  bool hasPermission() override { return true; }

  bool start(Callback callback) override {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return false;
    // Xlib's default handler would end the process with no line.
    XSetErrorHandler(onProtocolError);
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 0;
    if (!XQueryExtension(display_, "XInputExtension", &xiOpcode_, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success) {
      return fail();
    }
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    // Master devices only: with all devices each key arrives twice, once
    // from its slave device and once from the master.
    XIEventMask eventMask{.deviceid = XIAllMasterDevices, .mask_len = sizeof mask, .mask = mask};
    XISelectEvents(display_, DefaultRootWindow(display_), &eventMask, 1);
    XkbStateRec xkbState{};
    if (XkbGetState(display_, XkbUseCoreKbd, &xkbState) == Success) {
      capsLocked_ = (xkbState.locked_mods & LockMask) != 0;
    }
    XSync(display_, False);
    if (protocolError) return fail();
    callback_ = std::move(callback);
    activeBackend = this;
    XSetIOErrorHandler(onConnectionLost);
    return true;
  }

  void run() override {
    for (;;) {
      XEvent event;
      // Blocks on the connection: nothing polls.
      XNextEvent(display_, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xiOpcode_ || !XGetEventData(display_, cookie)) {
        continue;
      }
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        deliver(static_cast<unsigned>(raw->detail), cookie->evtype == XI_RawKeyPress);
      }
      XFreeEventData(display_, cookie);
    }
  }

 private:
  bool fail() {
    XCloseDisplay(display_);
    display_ = nullptr;
    return false;
  }

  // Modifier keys arrive as flags changes carrying the macOS flag word, so
  // the state machine tells them apart (left from right, Caps Lock by its
  // lock) the same way on every platform.
  void deliver(unsigned keycode, bool press) {
    const int64_t code = macKeyCodeForXKeycode(keycode);
    TapEvent event{.type = press ? EventType::keyDown : EventType::keyUp, .keyCode = code};
    if (modifierBits(code) != nullptr) {
      if (code == kCapsLockKeyCode) {
        if (press) capsLocked_ = !capsLocked_;
      } else if (press) {
        heldModifiers_.insert(code);
      } else {
        heldModifiers_.erase(code);
      }
      event.type = EventType::flagsChanged;
      event.flags = macModifierFlags(heldModifiers_, capsLocked_);
    }
    call(event);
  }

  void call(const TapEvent& event) {
    try {
      (void)callback_(event);  // raw events cannot be swallowed
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tulm-key-listener: key event dropped: %s\n", e.what());
    }
  }

  static int onProtocolError(Display* /*display*/, XErrorEvent* error) {
    std::fprintf(stderr, "tulm-key-listener: X error %d on request %d.%d\n", error->error_code, error->request_code,
                 error->minor_code);
    protocolError = true;
    return 0;
  }

  // Must not return: Xlib ends the process when it does.
  [[noreturn]] static int onConnectionLost(Display* /*display*/) {
    if (activeBackend != nullptr) activeBackend->call(TapEvent{.type = EventType::connectionLost});
    ::_exit(1);
  }

  Display* display_ = nullptr;
  int xiOpcode_ = 0;
  Callback callback_;
  std::set<int64_t> heldModifiers_;
  bool capsLocked_ = false;
};

}  // namespace

std::unique_ptr<Backend> makeBackend() { return std::make_unique<X11Backend>(); }

}  // namespace tulm::keylistener
