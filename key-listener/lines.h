// The protocol's output lines, composed by hand byte for byte: compact JSON,
// keys in a fixed order, `version` first, one line feed at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tulm::keylistener {

// What the event backend can do, as the capability line reports it.
struct Capability {
  std::string_view backend;
  bool physicalSingleKey = false;
  bool conditionalBlock = false;
  bool canDistinguishSides = false;
};

std::string capabilityLine(const Capability& capability, std::string_view buildVersion);
std::string keyLine(uint64_t generation, uint64_t sequence, std::string_view state);
std::string cancelLine(uint64_t generation, uint64_t sequence, std::string_view reason);
std::string configuredLine(uint64_t generation);
std::string keyUnavailableLine(uint64_t generation);
// "tulm-key-listener version 2.1.0 (abc1234)"; no revision part when empty.
std::string versionLine(std::string_view buildVersion, std::string_view gitCommit);

inline constexpr std::string_view kReadyLine = "{\"version\":1,\"type\":\"ready\",\"generation\":0}\n";
inline constexpr std::string_view kPongLine = "{\"version\":1,\"type\":\"pong\"}\n";
inline constexpr std::string_view kStoppedLine = "{\"version\":1,\"type\":\"stopped\"}\n";
inline constexpr std::string_view kGrantedLine = "{\"version\":1,\"type\":\"granted\"}\n";
inline constexpr std::string_view kAccessibilityPermissionLine =
    "{\"version\":1,\"type\":\"error\",\"code\":\"accessibility_permission\","
    "\"message\":\"Accessibility permission is required\"}\n";
inline constexpr std::string_view kEventTapFailedLine =
    "{\"version\":1,\"type\":\"error\",\"code\":\"event_tap_failed\",\"message\":\"Failed to create CGEventTap\"}\n";
inline constexpr std::string_view kUnsupportedVersionLine =
    "{\"version\":1,\"type\":\"error\",\"code\":\"unsupported_version\"}\n";
inline constexpr std::string_view kListenerDisabledLine =
    "{\"version\":1,\"type\":\"error\",\"code\":\"listener_disabled\","
    "\"message\":\"event tap disabled too many times\"}\n";
inline constexpr std::string_view kMissingAppPathLine =
    "{\"version\":1,\"type\":\"error\",\"code\":\"missing_app_path\"}\n";

}  // namespace tulm::keylistener
