/*
 * Translates X keycodes through a 256-entry table computed at compile time from a short list of
 * pairs, so a lookup is a single index. The macOS flag word is composed separately, from the held
 * modifiers and the Caps Lock state passed in.
 */
#include "key-listener/xkeys.h"

#include <array>
#include <utility>

#include "key-listener/keys.h"

namespace tulm::keylistener {
namespace {

// Each pair is the X keycode, then the macOS code. The array size must follow the list: with too
// few pairs, the zero-filled rest would map keycode 0 to macOS code 0.
constexpr std::array<std::pair<unsigned, int64_t>, 83> kXKeycodes{{
    // Letters.
    {38, 0}, {56, 11}, {54, 8}, {40, 2}, {26, 14}, {41, 3}, {42, 5}, {43, 4}, {31, 34}, {44, 38},
    {45, 40}, {46, 37}, {58, 46}, {57, 45}, {32, 31}, {33, 35}, {24, 12}, {27, 15}, {39, 1}, {28, 17},
    {30, 32}, {55, 9}, {25, 13}, {53, 7}, {29, 16}, {52, 6},
    // Digits 0-9.
    {19, 29}, {10, 18}, {11, 19}, {12, 20}, {13, 21}, {14, 23}, {15, 22}, {16, 26}, {17, 28}, {18, 25},
    // SPACE, RETURN, TAB, CAPS LOCK, BACKSPACE, DELETE, INS, HOME, END, PAGE UP, PAGE DOWN, arrows.
    {65, 49}, {36, 36}, {23, 48}, {66, 57}, {22, 51}, {119, 117}, {118, 114}, {110, 115}, {115, 119},
    {112, 116}, {117, 121}, {111, 126}, {116, 125}, {113, 123}, {114, 124},
    // F1-F12.
    {67, 122}, {68, 120}, {69, 99}, {70, 118}, {71, 96}, {72, 97}, {73, 98}, {74, 100}, {75, 101},
    {76, 109}, {95, 103}, {96, 111},
    // F13-F24.
    {191, 105}, {192, 107}, {193, 113}, {194, 106}, {195, 64}, {196, 79}, {197, 80}, {198, 90},
    {199, 91}, {200, 92}, {201, 93}, {202, 94},
    // Alt, Control, Shift, Meta: left, right.
    {64, 58}, {108, 61}, {37, 59}, {105, 62}, {50, 56}, {62, 60}, {133, 55}, {134, 54},
}};

// Each slot first gets its own unnamed code, then the pairs overwrite theirs: slot 38 becomes 0,
// while slot 8, which has no pair, stays 0x10008.
constexpr std::array<int64_t, 256> buildLookup() {
  std::array<int64_t, 256> lookup{};
  for (unsigned i = 0; i < lookup.size(); ++i) lookup[i] = kUnnamedKeyBase + i;
  for (const auto& [x, mac] : kXKeycodes) lookup[x] = mac;
  return lookup;
}

constexpr std::array<int64_t, 256> kLookup = buildLookup();

}  // namespace

int64_t macKeyCodeForXKeycode(unsigned xKeycode) {
  // Keycodes past the table follow the rule for unlisted ones: 300 gives 0x1012c.
  return xKeycode < kLookup.size() ? kLookup[xKeycode] : kUnnamedKeyBase + xKeycode;
}

uint64_t macModifierFlags(const std::set<int64_t>& held, bool capsLocked) {
  uint64_t flags = capsLocked ? kFlagCapsLock : 0;
  for (int64_t code : held) {
    // Caps Lock counts by its lock, not by being held.
    if (code == kCapsLockKeyCode) continue;
    // A code without modifier bits adds nothing.
    if (const ModifierBits* bits = modifierBits(code)) flags |= bits->deviceBit | bits->genericFlag;
  }
  return flags;
}

}  // namespace tulm::keylistener
