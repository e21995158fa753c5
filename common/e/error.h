// The error record of fatal failures: a message and an optional cause,
// stamped with a code that names the source position where it was made.
// A non-public record shows only "message [code]", so causes (which may hold
// paths or platform details) stay in the log records written beside it.
#ifndef TULM_COMMON_E_ERROR_H_
#define TULM_COMMON_E_ERROR_H_

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tulm::e {

class Error : public ErrorPayload {
 public:
  bool IsPublic = false;
  std::string Code;
  std::string Message;
  std::optional<tulm::Error> Cause;
  std::string File;
  int Line = 0;

  // "message [code]", or for a public record "cause [file:line]".
  std::string Text() const;
  // The form the record takes inside JSON: its text.
  std::string MarshalText() const { return Text(); }
};

// A non-public record made at the caller's position. The result carries the
// record (As<e::Error>()) and wraps its cause (Is works through it).
tulm::Error NewError(std::string message, std::optional<tulm::Error> cause,
                     std::source_location where = std::source_location::current());
// The builder behind NewError. A cause that is itself a record lends its
// code, file and line and is replaced by its own cause, so wrapping twice
// keeps one level and the first position.
tulm::Error Build(std::string message, bool is_public, std::optional<tulm::Error> cause,
                  std::source_location where = std::source_location::current());

// First six upper-case hex digits of SHA-1(file), the extended-hex base-32
// form of the file's last path element with "=" written as "W", "-", line.
std::string CodeFor(std::string_view file, int line);

}  // namespace tulm::e

#endif  // TULM_COMMON_E_ERROR_H_
