/*
 * Pins the key name table, the name lookup, the modifier press decision and the X keycode mapping
 * to expected numbers written out by hand. All of them speak the same key codes:
 * macKeyCodeForXKeycode must reach each code in keyNameTable from exactly one keycode. The flag
 * words that macModifierFlags builds must in turn be readable by modifierIsDown.
 */
#include "key-listener/keys.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "key-listener/xkeys.h"

namespace tulm::keylistener {
namespace {

TEST(KeyNames, TableHas83DistinctNamesAndCodes) {
  const auto& map = keyNameToCode();
  EXPECT_EQ(keyNameTable().size(), 83u);
  EXPECT_EQ(map.size(), 83u);
  std::set<int64_t> codes;
  // A map holds a name once, so 83 entries are 83 names; the set does the same for codes, since
  // insert reports false for one already seen.
  for (const auto& [name, code] : map) {
    EXPECT_GE(code, 0) << name;
    EXPECT_TRUE(codes.insert(code).second) << name << " shares code " << code;
  }
  const std::map<std::string, int64_t> spot = {
      {"A", 0},          {"Z", 6},          {"0", 29},        {"9", 25},           {"SPACE", 49},
      {"RETURN", 36},    {"TAB", 48},       {"CAPS LOCK", 57}, {"BACKSPACE", 51},   {"DELETE", 117},
      {"INS", 114},      {"HOME", 115},     {"END", 119},     {"PAGE UP", 116},    {"PAGE DOWN", 121},
      {"UP ARROW", 126}, {"LEFT ARROW", 123}, {"F1", 122},    {"F12", 111},        {"F13", 105},
      {"F17", 64},       {"F21", 91},       {"F24", 94},      {"LEFT ALT", 58},    {"RIGHT ALT", 61},
      {"LEFT CTRL", 59}, {"RIGHT CTRL", 62}, {"LEFT SHIFT", 56}, {"RIGHT SHIFT", 60}, {"LEFT META", 55},
      {"RIGHT META", 54},
  };
  for (const auto& [name, code] : spot) {
    auto it = map.find(name);
    ASSERT_NE(it, map.end()) << name;
    EXPECT_EQ(it->second, code) << name;
  }
  // Lookup is by exact spelling: lower case, a missing or doubled space and a leading space all
  // miss.
  for (const char* absent : {"a", "f13", "CAPSLOCK", "CAPS  LOCK", " A", "ESCAPE", ""}) {
    EXPECT_EQ(map.find(std::string(absent)), map.end()) << absent;
  }
}

TEST(KeyNames, KeyCodeForName) {
  struct Case {
    const char* name;
    uint16_t fallback;
    int64_t want;
  };
  // A known name wins even when its code is 0, as A does over fallback 12. Otherwise the fallback
  // counts, with 0 meaning none and giving -1; 65535 must come back positive, not wrapped to -1.
  for (const auto& c : std::vector<Case>{
           {"a", 0, -1},
           {"A", 12, 0},
           {"NOPE", 12, 12},
           {"", 63, 63},
           {"", 0, -1},
           {"F13", 0, 105},
           {"", 65535, 65535},
       }) {
    EXPECT_EQ(keyCodeForName(c.name, c.fallback), c.want) << c.name << " " << c.fallback;
  }
}

TEST(ModifierIsDown, DeviceBitsPairRuleAndCapsLock) {
  struct Case {
    const char* what;
    uint64_t flags;
    int64_t key;
    std::unordered_set<int64_t> pressedBefore;
    bool down;
  };
  // With device bits present, the key's own bit decides: 0x20002 carries only left Shift's bit, so
  // 60 is up even if the set has it. Without them the shared flag and the set decide: 0x20000 for
  // 56 is a press when the set lacks 56 and a release when it has it.
  const std::vector<Case> cases = {
      {"own device bit set", 0x20000 | 0x4, 60, {}, true},
      {"only the other side's bit", 0x20000 | 0x2, 60, {60}, false},
      {"device bit decides over the set", 0x20000 | 0x2, 56, {56}, true},
      {"right Control by its bit 0x2000", 0x40000 | 0x2000, 62, {}, true},
      {"left Control without its bit", 0x40000 | 0x2000, 59, {59}, false},
      {"right Command", 0x100000 | 0x10, 54, {}, true},
      {"left Option", 0x80000 | 0x20, 58, {}, true},
      {"right Option, left held", 0x80000 | 0x20, 61, {61}, false},
      {"no bits, flag set, first event", 0x20000, 56, {}, true},
      {"no bits, flag set, already down: release", 0x20000, 56, {56}, false},
      {"no bits, flag clear", 0, 56, {56}, false},
      {"no bits, another modifier's flag", 0x40000, 56, {}, false},
      {"Caps Lock locked", 0x10000, 57, {}, true},
      {"Caps Lock locked, already down", 0x10000, 57, {57}, true},
      {"Caps Lock unlocked, device bits present", 0x2 | 0x20000, 57, {57}, false},
      {"not a modifier", 0x20000 | 0x2, 0, {}, false},
      {"code past the modifiers", 0xFFFFFF, 63, {}, false},
  };
  for (const auto& c : cases) {
    std::unordered_set<int64_t> pressed = c.pressedBefore;
    EXPECT_EQ(modifierIsDown(c.flags, c.key, pressed), c.down) << c.what;
    // The call updates the set too, and a later event without device bits is judged by it, so it
    // must hold the key exactly while the key is down.
    EXPECT_EQ(pressed.contains(c.key), c.down) << c.what;
  }
}

TEST(XKeycodes, EveryNamedKeyHasExactlyOneKeycode) {
  std::map<int64_t, std::vector<unsigned>> byCode;
  for (unsigned x = 0; x < 256; ++x) byCode[macKeyCodeForXKeycode(x)].push_back(x);
  for (const auto& k : keyNameTable()) {
    // Indexing a missing code creates an empty list, so an unreachable name shows up as size 0 and
    // a doubly mapped one as 2.
    EXPECT_EQ(byCode[k.code].size(), 1u) << k.name;
  }
  // Every other keycode gets a code no name and no mac_key_code can name.
  size_t unnamed = 0;
  for (const auto& [code, xs] : byCode) {
    if (code >= kUnnamedKeyBase) unnamed += xs.size();
  }
  EXPECT_EQ(unnamed, 256u - 83u);
  EXPECT_EQ(macKeyCodeForXKeycode(9), kUnnamedKeyBase + 9);  // Escape has no name
  EXPECT_EQ(macKeyCodeForXKeycode(300), kUnnamedKeyBase + 300);

  const std::map<unsigned, int64_t> spot = {
      {38, 0},   {65, 49},  {36, 36},  {22, 51},  {119, 117}, {118, 114}, {67, 122}, {191, 105}, {202, 94},
      {50, 56},  {62, 60},  {37, 59},  {105, 62}, {64, 58},   {108, 61},  {133, 55}, {134, 54},  {66, 57},
      {24, 12},  {52, 6},   {19, 29},  {10, 18},  {95, 103},  {96, 111},  {112, 116}, {117, 121}, {111, 126},
  };
  for (const auto& [x, mac] : spot) EXPECT_EQ(macKeyCodeForXKeycode(x), mac) << x;
}

TEST(XKeycodes, FlagWordOfHeldModifiers) {
  struct Case {
    std::set<int64_t> held;
    bool capsLocked;
    uint64_t want;
  };
  // A held sided modifier adds its shared flag and its own side bit, so 62 and 55 under the lock
  // give 0x152008.
  for (const auto& c : std::vector<Case>{
           {{}, false, 0},
           {{}, true, 0x10000},
           {{56}, false, 0x20000 | 0x2},
           {{56, 60}, false, 0x20000 | 0x2 | 0x4},
           {{62, 55}, true, 0x10000 | 0x40000 | 0x2000 | 0x100000 | 0x8},
           {{57}, false, 0},  // Caps Lock counts by its lock only
       }) {
    EXPECT_EQ(macModifierFlags(c.held, c.capsLocked), c.want);
  }
  // The flag words the backend makes tell the sides apart.
  std::unordered_set<int64_t> pressed;
  // One set runs through all four calls: in the third, 60 is already in the set and must stay down
  // on its own bit.
  EXPECT_FALSE(modifierIsDown(macModifierFlags({56}, false), 60, pressed));
  EXPECT_TRUE(modifierIsDown(macModifierFlags({56, 60}, false), 60, pressed));
  EXPECT_TRUE(modifierIsDown(macModifierFlags({60}, false), 60, pressed));
  EXPECT_FALSE(modifierIsDown(macModifierFlags({}, false), 60, pressed));
}

}  // namespace
}  // namespace tulm::keylistener
