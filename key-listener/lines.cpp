/*
 * Builds the protocol's lines by joining fixed text with the arguments, without a JSON library.
 * Numbers are written as bare decimals and strings go in unescaped, so a text argument must hold
 * no quote, backslash or control character. Nothing is kept between calls; generation and sequence
 * come from the caller, which must number the lines itself.
 */
#include "key-listener/lines.h"

namespace tulm::keylistener {
namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string capabilityLine(const Capability& capability, std::string_view buildVersion) {
  // Both texts are build-time constants of ours, plain ASCII with nothing to escape.
  std::string line = "{\"version\":1,\"build_version\":\"";
  line += buildVersion;
  line += "\",\"type\":\"capability\",\"backend\":\"";
  line += capability.backend;
  line += "\",\"physical_single_key\":";
  line += boolText(capability.physicalSingleKey);
  line += ",\"conditional_block\":";
  line += boolText(capability.conditionalBlock);
  line += ",\"can_distinguish_sides\":";
  line += boolText(capability.canDistinguishSides);
  line += "}\n";
  return line;
}

// ListenerState passes "DOWN" or "UP" here, so keyLine(4, 1, "DOWN") ends in
// "generation":4,"sequence":1,"state":"DOWN"} and a line feed.
std::string keyLine(uint64_t generation, uint64_t sequence, std::string_view state) {
  return "{\"version\":1,\"type\":\"key\",\"generation\":" + std::to_string(generation) +
         ",\"sequence\":" + std::to_string(sequence) + ",\"state\":\"" + std::string(state) + "\"}\n";
}

std::string cancelLine(uint64_t generation, uint64_t sequence, std::string_view reason) {
  return "{\"version\":1,\"type\":\"cancel\",\"generation\":" + std::to_string(generation) +
         ",\"sequence\":" + std::to_string(sequence) + ",\"reason\":\"" + std::string(reason) + "\"}\n";
}

std::string configuredLine(uint64_t generation) {
  return "{\"version\":1,\"type\":\"configured\",\"generation\":" + std::to_string(generation) + "}\n";
}

std::string keyUnavailableLine(uint64_t generation) {
  return "{\"version\":1,\"type\":\"error\",\"code\":\"key_unavailable\",\"generation\":" +
         std::to_string(generation) + ",\"message\":\"Key not found\"}\n";
}

// Plain text rather than JSON: main writes it straight to standard output in version mode, before
// the output queue exists.
std::string versionLine(std::string_view buildVersion, std::string_view gitCommit) {
  std::string line = "tulm-key-listener version ";
  line += buildVersion;
  if (!gitCommit.empty()) {
    line += " (";
    line += gitCommit;
    line += ")";
  }
  line += "\n";
  return line;
}

}  // namespace tulm::keylistener
