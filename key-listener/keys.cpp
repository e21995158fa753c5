/*
 * Resolves key names to macOS key codes and works out from a modifier flag word whether a given
 * modifier went down. Names are looked up in a map built once from the constant table. Modifier
 * codes index a second table of device bits and generic flags; the caller's set of pressed
 * modifiers is the only memory between events.
 */
#include "key-listener/keys.h"

#include <array>

namespace tulm::keylistener {
namespace {

// The size is fixed at 83: an extra entry does not compile, but a missing one would be filled in
// silently with an empty name and code 0.
constexpr std::array<KeyName, 83> kKeyNames{{
    {"A", 0},           {"B", 11},          {"C", 8},           {"D", 2},           {"E", 14},
    {"F", 3},           {"G", 5},           {"H", 4},           {"I", 34},          {"J", 38},
    {"K", 40},          {"L", 37},          {"M", 46},          {"N", 45},          {"O", 31},
    {"P", 35},          {"Q", 12},          {"R", 15},          {"S", 1},           {"T", 17},
    {"U", 32},          {"V", 9},           {"W", 13},          {"X", 7},           {"Y", 16},
    {"Z", 6},
    {"0", 29},          {"1", 18},          {"2", 19},          {"3", 20},          {"4", 21},
    {"5", 23},          {"6", 22},          {"7", 26},          {"8", 28},          {"9", 25},
    {"SPACE", 49},      {"RETURN", 36},     {"TAB", 48},        {"CAPS LOCK", 57},  {"BACKSPACE", 51},
    {"DELETE", 117},    {"INS", 114},       {"HOME", 115},      {"END", 119},       {"PAGE UP", 116},
    {"PAGE DOWN", 121}, {"UP ARROW", 126},  {"DOWN ARROW", 125}, {"LEFT ARROW", 123}, {"RIGHT ARROW", 124},
    {"F1", 122},        {"F2", 120},        {"F3", 99},         {"F4", 118},        {"F5", 96},
    {"F6", 97},         {"F7", 98},         {"F8", 100},        {"F9", 101},        {"F10", 109},
    {"F11", 103},       {"F12", 111},       {"F13", 105},       {"F14", 107},       {"F15", 113},
    {"F16", 106},       {"F17", 64},        {"F18", 79},        {"F19", 80},        {"F20", 90},
    {"F21", 91},        {"F22", 92},        {"F23", 93},        {"F24", 94},
    {"LEFT ALT", 58},   {"RIGHT ALT", 61},  {"LEFT CTRL", 59},  {"RIGHT CTRL", 62}, {"LEFT SHIFT", 56},
    {"RIGHT SHIFT", 60}, {"LEFT META", 55}, {"RIGHT META", 54},
}};

// Indexed by key code - 54.
constexpr std::array<ModifierBits, 9> kModifierBits{{
    {NX_DEVICERCMDKEYMASK, kFlagCommand},    // 54 right Command
    {NX_DEVICELCMDKEYMASK, kFlagCommand},    // 55 left Command
    {NX_DEVICELSHIFTKEYMASK, kFlagShift},    // 56 left Shift
    {0, kFlagCapsLock},                      // 57 Caps Lock
    {NX_DEVICELALTKEYMASK, kFlagOption},     // 58 left Option
    {NX_DEVICELCTLKEYMASK, kFlagControl},    // 59 left Control
    {NX_DEVICERSHIFTKEYMASK, kFlagShift},    // 60 right Shift
    {NX_DEVICERALTKEYMASK, kFlagOption},     // 61 right Option
    {NX_DEVICERCTLKEYMASK, kFlagControl},    // 62 right Control
}};

// Covers all the device bits, the highest being 0x2000, and none of the generic flags, which start
// at 0x10000.
constexpr uint64_t kDeviceBitsMask = 0xFFFF;

}  // namespace

std::span<const KeyName> keyNameTable() { return kKeyNames; }

const KeyNameMap& keyNameToCode() {
  static const KeyNameMap map = [] {
    KeyNameMap m;
    for (const auto& k : kKeyNames) m.emplace(std::string(k.name), k.code);
    return m;
  }();
  return map;
}

// Failure is -1 because 0 is the valid code of A. For the same reason a fallback of 0 cannot
// select A; only its name can.
int64_t keyCodeForName(std::string_view name, uint16_t fallbackCode) {
  const auto& map = keyNameToCode();
  if (auto it = map.find(name); it != map.end()) return it->second;
  if (fallbackCode != 0) return fallbackCode;
  return -1;
}

const ModifierBits* modifierBits(int64_t keyCode) {
  // Keeps the index within the nine entries: code 56 gives index 2, left Shift.
  if (keyCode < 54 || keyCode > 62) return nullptr;
  return &kModifierBits[static_cast<size_t>(keyCode - 54)];
}

// Without device bits, flags 0x20000 for key 56 and then for key 60 report both Shifts down. A
// second event for 56 with the flag still set reports it up, and flags 0 for 60 then releases the
// other.
bool modifierIsDown(uint64_t flags, int64_t keyCode, std::unordered_set<int64_t>& pressedModifiers) {
  bool down = false;
  if (const ModifierBits* bits = modifierBits(keyCode)) {
    // Must come before the device-bit test: Caps Lock has device bit 0 and would read as up
    // whenever another modifier's bit is set.
    if (keyCode == kCapsLockKeyCode) {
      down = (flags & kFlagCapsLock) != 0;
    } else if ((flags & kDeviceBitsMask) != 0) {
      // With flags 0x20002, key 56 (bit 0x2) is down and key 60 (bit 0x4) is up, although they
      // share the Shift flag.
      down = (flags & bits->deviceBit) != 0;
    } else if ((flags & bits->genericFlag) != 0) {
      // Without device bits a second event while the flag stays set is the
      // release of this key with the other key of the pair still held.
      down = !pressedModifiers.contains(keyCode);
    }
  }
  // The set is updated whichever branch decided, so it is already right when a later event comes
  // without device bits.
  if (down) {
    pressedModifiers.insert(keyCode);
  } else {
    pressedModifiers.erase(keyCode);
  }
  return down;
}

}  // namespace tulm::keylistener
