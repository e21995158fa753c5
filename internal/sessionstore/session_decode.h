// A direct reader of `meta.json` text into a record, without a JSON tree in
// between: start-up reads every record, and building the tree was a large
// share of that. It reads only the plain shape the store itself writes and
// leaves everything else to the general reader.
#ifndef TULM_INTERNAL_SESSIONSTORE_SESSION_DECODE_H_
#define TULM_INTERNAL_SESSIONSTORE_SESSION_DECODE_H_

#include <string_view>

#include "internal/sessionstore/session.h"

namespace tulm::sessionstore {

// Fills `out` and returns true when the text is one it reads with
// certainty: an object whose member names are the record's own keys spelled
// exactly, each at most once, with values of the expected kinds (integers
// in plain form). Otherwise returns false and leaves `out` alone; the
// caller then uses ParseOrderedJson and FromJson, which give the same
// record for every text this accepts, and the error for any it refuses.
bool DecodeSessionText(std::string_view text, Session* out);

// The general reader: a JSON tree, then FromJson; the record or the error
// for any text.
Result<Session> DecodeSessionTree(std::string_view text);

// The record of a `meta.json` text: DecodeSessionText, else the general
// reader.
Result<Session> DecodeSessionFile(std::string_view text);

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_SESSION_DECODE_H_
