/*
 * Sorts a protocol message, given as method name and params, into one of four tracks. TrackOf
 * first pulls the update's kind and sequence number out of the params, held either as JSON or as a
 * typed notification, then lets the method choose the track and consults the kind only for session
 * updates. IsModelTrack asks TrackOf and keeps just the yes or no. No state is kept between calls.
 */
#include "internal/sessionstore/track.h"

#include "internal/acp/readers.h"

namespace tulm::sessionstore {

namespace {

constexpr std::string_view kMethodCompacted = "_tulm/history/compacted";
constexpr std::string_view kChunkKinds[] = {"user_message_chunk", "agent_message_chunk", "agent_thought_chunk",
                                            "terminal_output_chunk", "tool_call_content_chunk"};

// For {"tulm":{"seq":7}} the 7 goes to ParseSeq; a null or non-object level, or a missing key,
// gives 0 instead of an error.
int64_t SeqOfMeta(const Json* meta) {
  if (meta == nullptr || !meta->is_object()) return 0;
  auto tulm = meta->find("tulm");
  if (tulm == meta->end() || !tulm->is_object()) return 0;
  auto seq = tulm->find("seq");
  return seq == tulm->end() ? 0 : acp::ParseSeq(*seq);
}

struct UpdateInfo {
  bool found = false;
  std::string kind;
  int64_t seq = 0;
};

// The update of the params without encoding a typed one.
UpdateInfo UpdateOf(const acp::Params& params) {
  UpdateInfo out;
  if (const Json* j = params.AsJson()) {
    const Json* update = acp::UpdateOf(*j);
    if (update == nullptr) return out;
    out.found = true;
    auto kind = update->find("sessionUpdate");
    if (kind != update->end() && kind->is_string()) out.kind = kind->get<std::string>();
    auto meta = update->find("_meta");
    out.seq = meta == update->end() ? 0 : SeqOfMeta(&*meta);
    return out;
  }
  const acp::SessionNotification* n = params.AsSessionNotification();
  if (n == nullptr || n->update == nullptr) return out;
  out.found = true;
  out.kind = std::string(n->update->Kind());
  out.seq = SeqOfMeta(n->update->Meta());
  return out;
}

}  // namespace

Track TrackOf(std::string_view method, const acp::Params& params) {
  UpdateInfo update = UpdateOf(params);
  Track out{kTrackSystem, update.seq, false};
  if (method == acp::kMethodSessionPrompt) {
    out.track = kTrackUser;
  } else if (method == acp::kMethodSessionUpdate) {
    out.track = kTrackModel;
    if (update.found) {
      for (std::string_view k : kChunkKinds) {
        // The chunk mark leaves the track alone: an agent_message_chunk comes out as model with
        // chunk true, whereas state_update below moves to meta.
        if (update.kind == k) out.chunk = true;
      }
      if (update.kind == "state_update") out.track = kTrackMeta;
    }
  } else if (method == kMethodCompacted) {
    out.track = kTrackModel;
  }
  return out;
}

bool IsModelTrack(std::string_view method, const acp::Params& params) {
  return TrackOf(method, params).track == kTrackModel;
}

}  // namespace tulm::sessionstore
