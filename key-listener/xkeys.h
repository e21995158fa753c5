// X keycodes (evdev code + 8) as macOS virtual key codes. Both name key
// positions, not characters, so the mapping holds whatever the keyboard
// layout.
#pragma once

#include <cstdint>
#include <set>

namespace tulm::keylistener {

// Keys outside the 83 named ones get kUnnamedKeyBase + keycode: no name and
// no mac_key_code (at most 65535) can reach them.
inline constexpr int64_t kUnnamedKeyBase = 0x10000;

int64_t macKeyCodeForXKeycode(unsigned xKeycode);

// The flag word, in the macOS layout, with the modifier keys `held` (macOS
// codes) down and Caps Lock locked or not.
uint64_t macModifierFlags(const std::set<int64_t>& held, bool capsLocked);

}  // namespace tulm::keylistener
