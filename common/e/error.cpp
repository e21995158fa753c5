/*
 * Makes error records that carry a position code. NewError goes through Build, which either takes
 * the position from a record it wraps or stamps the caller's, then renders the text and wraps the
 * record as the payload of a general error. The code depends only on the file name and line, so
 * one call site gives the same code each time.
 */
#include "common/e/error.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "base/path.h"

namespace tulm::e {

namespace {

// RFC 4648 base 32 with the extended-hex alphabet and "=" padding.
std::string Base32Hex(std::string_view data) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::string out;
  uint64_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    // Emits the top five unread bits at a time. For "a" (01100001) that is 01100, or C; the
    // leftover 001 is shifted to 00100 below, giving 4.
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

}  // namespace

std::string Error::Text() const {
  if (IsPublic) return fmt::format("{} [{}:{}]", Cause ? Cause->Message() : Message, File, Line);
  return fmt::format("{} [{}]", Message, Code);
}

std::string CodeFor(std::string_view file, int line) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(file.data()), file.size(), digest);
  std::string hex = fmt::format("{:02X}{:02X}{:02X}", digest[0], digest[1], digest[2]);
  std::string name = Base32Hex(path::Base(file));
  // W lies just outside the alphabet, which ends at V, so padding cannot be mistaken for data.
  for (char& c : name) {
    if (c == '=') c = 'W';
  }
  return fmt::format("{}{}-{}", hex, name, line);
}

tulm::Error Build(std::string message, bool is_public, std::optional<tulm::Error> cause,
                  std::source_location where) {
  auto record = std::make_shared<Error>();
  record->Message = std::move(message);
  record->IsPublic = is_public;
  // The pointer refers into the cause's payload, so this branch copies from it and leaves the
  // cause unmoved.
  const auto* inner = cause ? dynamic_cast<const Error*>(cause->Payload()) : nullptr;
  if (inner != nullptr) {
    record->Code = inner->Code;
    record->File = inner->File;
    record->Line = inner->Line;
    record->Cause = inner->Cause;
  } else {
    record->Cause = std::move(cause);
    record->File = where.file_name();
    record->Line = static_cast<int>(where.line());
    record->Code = CodeFor(record->File, record->Line);
  }
  // Text reads the code, position and cause, so it must run after they are set and before the
  // record is moved away.
  std::string text = record->Text();
  std::vector<tulm::Error> causes;
  if (record->Cause) causes.push_back(*record->Cause);
  return tulm::Error::WithPayload(std::move(text), std::move(record), std::move(causes));
}

tulm::Error NewError(std::string message, std::optional<tulm::Error> cause, std::source_location where) {
  // Passes the position on; Build's own default would stamp this line instead of the caller's.
  return Build(std::move(message), false, std::move(cause), where);
}

}  // namespace tulm::e
