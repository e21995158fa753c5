#include "key-listener/command.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "key-listener/keys.h"
#include "key-listener/lines.h"

namespace tulm::keylistener {
namespace {

using json = nlohmann::json;

// A non-negative integer that fits 64 bits; anything else counts as 0.
uint64_t readUnsigned(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

bool readBool(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The key code a configure command asks for, -1 when it names none.
int64_t resolveKey(const json& command) {
  auto key = command.find("key");
  if (key == command.end() || !key->is_object()) return -1;
  std::string name;
  if (auto it = key->find("name"); it != key->end() && it->is_string()) name = it->get<std::string>();
  uint64_t code = readUnsigned(*key, "mac_key_code");
  uint16_t fallback = code <= std::numeric_limits<uint16_t>::max() ? static_cast<uint16_t>(code) : 0;
  return keyCodeForName(name, fallback);
}

void configure(const json& command, ListenerState& state, Output& out) {
  const uint64_t generation = readUnsigned(command, "generation");
  const bool enabled = readBool(command, "enabled");
  const int64_t keyCode = resolveKey(command);
  if (keyCode < 0) {
    out.writeOutputAsync(keyUnavailableLine(generation));
    return;
  }
  // Its cancel line, if any, is queued before the reply.
  state.configure(generation, keyCode, enabled);
  out.writeOutputAsync(configuredLine(generation));
}

}  // namespace

void parseCommand(std::string_view line, ListenerState& state, Output& out) {
  // Lines are at most 4096 bytes, which bounds depth and size of the value.
  json command = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!command.is_object() || command.empty()) return;
  auto type = command.find("type");
  if (type == command.end() || !type->is_string()) return;

  if (auto version = command.find("version"); version != command.end()) {
    const bool isOne = (version->is_number_unsigned() && version->get<uint64_t>() == 1) ||
                       (version->is_number_integer() && version->get<int64_t>() == 1);
    if (version->is_number_integer() && !isOne) {
      out.writeOutputAsync(std::string(kUnsupportedVersionLine));
      out.drainAndExit(1);
      return;
    }
  }

  const std::string& name = type->get_ref<const std::string&>();
  if (name == "configure") {
    configure(command, state, out);
  } else if (name == "set-enabled") {
    state.setEnabled(readBool(command, "enabled"));
  } else if (name == "ping") {
    out.writeOutputAsync(std::string(kPongLine));
  } else if (name == "shutdown") {
    // Turning the tap off is left to the exit, which ends the event source.
    out.writeOutputAsync(std::string(kStoppedLine));
    out.drainAndExit(0);
  }
}

}  // namespace tulm::keylistener
