// Key names, macOS virtual key codes and the modifier flag word.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tulm::keylistener {

struct KeyName {
  std::string_view name;
  int64_t code;
};

// The 83 key names the configure command accepts, with their macOS virtual
// key codes (key positions, not characters).
std::span<const KeyName> keyNameTable();

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using KeyNameMap = std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>>;

// keyNameTable as a dictionary with exact, case-sensitive keys; built once.
const KeyNameMap& keyNameToCode();

// The table code of `name`; otherwise `fallbackCode` when it is not 0;
// otherwise -1.
int64_t keyCodeForName(std::string_view name, uint16_t fallbackCode);

// Device-dependent modifier bits of the flag word.
inline constexpr uint64_t NX_DEVICELCTLKEYMASK = 0x1;
inline constexpr uint64_t NX_DEVICELSHIFTKEYMASK = 0x2;
inline constexpr uint64_t NX_DEVICERSHIFTKEYMASK = 0x4;
inline constexpr uint64_t NX_DEVICELCMDKEYMASK = 0x8;
inline constexpr uint64_t NX_DEVICERCMDKEYMASK = 0x10;
inline constexpr uint64_t NX_DEVICELALTKEYMASK = 0x20;
inline constexpr uint64_t NX_DEVICERALTKEYMASK = 0x40;
inline constexpr uint64_t NX_DEVICERCTLKEYMASK = 0x2000;

// Generic (side-less) modifier flags of the flag word.
inline constexpr uint64_t kFlagCapsLock = 0x10000;
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagOption = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;

inline constexpr int64_t kCapsLockKeyCode = 57;

struct ModifierBits {
  uint64_t deviceBit;    // 0 for Caps Lock
  uint64_t genericFlag;
};

// The bits of one of the nine modifier key codes (54..62); nullptr for any
// other code.
const ModifierBits* modifierBits(int64_t keyCode);

// Whether a flags-changed event with flag word `flags` means that modifier
// `keyCode` went down. Keeps `pressedModifiers` (the modifiers believed down)
// up to date; it tells the two keys of a pair apart when the event carries no
// device bits.
bool modifierIsDown(uint64_t flags, int64_t keyCode, std::unordered_set<int64_t>& pressedModifiers);

}  // namespace tulm::keylistener
