// The tracks of session events: "user" (prompts), "meta" (state updates),
// "model" (every other update and the compacted history) and "system"
// (everything else), with the agent's own sequence number.
#ifndef TULM_INTERNAL_SESSIONSTORE_TRACK_H_
#define TULM_INTERNAL_SESSIONSTORE_TRACK_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/acp/params.h"

namespace tulm::sessionstore {

inline constexpr std::string_view kTrackUser = "user";
inline constexpr std::string_view kTrackModel = "model";
inline constexpr std::string_view kTrackMeta = "meta";
inline constexpr std::string_view kTrackSystem = "system";

struct Track {
  std::string_view track;
  int64_t seq = 0;     // the update's `_meta.tulm.seq`, whatever the method
  bool chunk = false;  // a streaming chunk, never written to the log
};

Track TrackOf(std::string_view method, const acp::Params& params);
bool IsModelTrack(std::string_view method, const acp::Params& params);

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_TRACK_H_
