// Built when the X11 libraries are missing: there is no keyboard to watch,
// so listener mode ends with event_tap_failed after its capability line.
#include "key-listener/backend.h"

namespace tulm::keylistener {
namespace {

class NoBackend final : public Backend {
 public:
  Capability capability() const override { return Capability{.backend = "none"}; }
  bool hasPermission() override { return true; }
  bool start(Callback /*callback*/) override { return false; }
  void run() override {}
};

}  // namespace

std::unique_ptr<Backend> makeBackend() { return std::make_unique<NoBackend>(); }

}  // namespace tulm::keylistener
