// Threads and turns: the executor operations the turn engine calls.
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "internal/executor/codex/child.h"
#include "internal/executor/codex/codex.h"
#include "internal/executor/codex/rollout.h"

namespace tulm::executor::codex {

namespace {

// The permission keys of one mode, in the two forms Codex takes: sandbox is the short name sent
// with thread/start, sandbox_policy the object sent with turn/start. The views point at string
// literals, so they stay valid after CodexPermissionMode returns.
struct PermissionKeys {
  std::string_view approval_policy;
  std::string_view reviewer;
  std::string_view sandbox;
  Json sandbox_policy;
};

// Any mode other than the three known ones counts as full access.
PermissionKeys CodexPermissionMode(std::string_view mode) {
  mode = TrimSpace(mode);
  Json workspace = {{"type", "workspaceWrite"},
                    {"writableRoots", Json::array()},
                    {"networkAccess", false},
                    {"excludeSlashTmp", false},
                    {"excludeTmpdirEnvVar", false}};
  if (mode == "ask-for-approval") return {"on-request", "user", "workspace-write", workspace};
  if (mode == "approve-for-me") return {"on-request", "auto_review", "workspace-write", workspace};
  return {"never", "user", "danger-full-access", Json{{"type", "dangerFullAccess"}}};
}

// The model as named to Codex: qualified by its provider when the gateway,
// the provider and the model are all there; empty when it is not to be sent.
std::string QualifyCodexTurnModel(const std::string& gateway_url, const std::string& provider,
                                  const std::string& model) {
  std::string m(TrimSpace(model));
  if (!gateway_url.empty() && !provider.empty() && !m.empty()) return provider + "/" + m;
  // With a gateway, provider "p" and model " m1 " the line above has returned "p/m1", and "auto"
  // has gone out as "p/auto". Only an unqualified "auto" is dropped here.
  if (m == "auto") return "";
  return m;
}

// Codex takes an object schema for a dynamic tool's input; anything else
// would fail the whole thread/start.
std::optional<std::string> RefusedSchema(const Json& schema) {
  if (!schema.is_object()) return "its input schema is not an object";
  // A schema that names no type passes. The comparison is with the single string, so a list such
  // as ["object", "null"] is refused.
  if (const Json* type = json::Member(schema, "type"); type != nullptr && *type != "object") {
    return "its input schema is not of type object";
  }
  return std::nullopt;
}

// Codex's answer to a thread/resume of an id it keeps no rollout for.
bool IsUnknownThread(const Error& err) { return err.Message().find("no rollout found") != std::string::npos; }

}  // namespace

Status Codex::NewSession(const ContextPtr&, const NewSessionRequest&) { return {}; }

// Prepares what the next StartOrResumeThread will use. With a codexThreadId in the metadata the
// history is only kept in stored_history_ as a fallback; without one it is written to a rollout
// file now and noted in pending_rollouts_. Both maps are keyed by session, and a later entry
// replaces an earlier one.
Status Codex::ResumeSession(const ContextPtr& ctx, const ResumeSessionRequest& request) {
  if (request.history.empty()) return {};
  std::string thread_id =
      request.metadata.is_object() ? std::string(TrimSpace(json::TextMember(request.metadata, "codexThreadId"))) : "";
  if (!thread_id.empty()) {
    // Resumed by its id at the next prompt; the history stays at hand in
    // case Codex no longer has that thread.
    auto history = std::make_shared<const StoredHistory>(StoredHistory{request.history, request.cwd});
    std::lock_guard lock(mu_);
    stored_history_[request.session_id] = std::move(history);
    return {};
  }
  auto written = WriteRollout(ctx, request.session_id, request.history, request.cwd);
  if (!written) {
    // A failed write is logged and the resume still succeeds; nothing is noted in
    // pending_rollouts_, so this history is not handed over.
    log::Warn("materialize codex rollout for handoff failed",
              {{"sessionId", request.session_id}, {"error", written.error().Message()}});
    return {};
  }
  std::lock_guard lock(mu_);
  pending_rollouts_[request.session_id] = std::move(*written);
  return {};
}

// Returns the path and the thread id of the file, as thread/resume needs both. Call it without mu_
// held, since DynamicToolsParam takes that lock.
Result<Codex::PendingRollout> Codex::WriteRollout(const ContextPtr& ctx, const std::string& session_id,
                                                  const std::vector<acp::SessionEvent>& events,
                                                  const std::string& cwd) {
  // A thread resumed from the file keeps the tools named in it; without
  // them it would have none.
  Json tools = Json::array();
  if (config_.list_tools) {
    auto listed = DynamicToolsParam(ctx, session_id);
    if (listed) {
      tools = std::move(*listed);
    } else {
      // A failed listing costs only the tools here, and the file is still written with an empty
      // list. On thread/start the same failure ends the turn.
      log::Warn("codex rollout without host tools", {{"sessionId", session_id}, {"error", listed.error().Message()}});
    }
  }
  auto written = WriteCodexRollout(config_.home_dir, events, cwd, tools);
  if (!written) return std::unexpected(written.error());
  return PendingRollout{std::move(written->path), std::move(written->id)};
}

// Builds the dynamicTools list, for a new thread and for a rollout file alike. WriteRollout and
// StartOrResumeThread check config_.list_tools before they call, as it is used here without a
// test. A tool that cannot be offered is skipped, so the rest still reach Codex.
Result<Json> Codex::DynamicToolsParam(const ContextPtr& ctx, const std::string& session_id) {
  auto tools = config_.list_tools(ctx, session_id);
  if (!tools) return std::unexpected(Wrapf(tools.error(), "list Codex dynamic tools"));
  Json list = Json::array();
  for (const DynamicTool& t : *tools) {
    if (TrimSpace(t.name).empty()) continue;
    Json schema = t.input_schema.is_null() ? Json{{"type", "object"}} : t.input_schema;
    if (auto why = RefusedSchema(schema)) {
      bool first = false;
      {
        // insert reports true only for a name not yet in the set, so a tool refused at each new
        // thread is warned about once. The inner scope ends the lock before the log call.
        std::lock_guard lock(mu_);
        first = refused_tools_.insert(t.name).second;
      }
      if (first) log::Warn("host tool left out of Codex", {{"tool", t.name}, {"reason", *why}});
      continue;
    }
    list.push_back(Json{{"type", "function"}, {"name", t.name}, {"description", t.description}, {"inputSchema", schema}});
  }
  return list;
}

// Flattens the request into a TurnRequest for RunTurn and hands the ids back as metadata, where a
// later Prompt or ResumeSession looks for codexThreadId. That round trip through the caller is
// what keeps a conversation on one thread.
Status Codex::Prompt(const ContextPtr& ctx, const PromptRequest& request, PromptResult* result) {
  result->summary.clear();
  result->metadata = Json();
  if (request.gateway_url.empty()) return std::unexpected(Error("codex executor requires the Tulm gateway"));
  TurnRequest turn;
  turn.session_id = request.session_id;
  if (request.metadata.is_object()) turn.thread_id = json::TextMember(request.metadata, "codexThreadId");
  turn.permission_mode = request.permission_mode;
  turn.cwd = request.cwd;
  turn.provider = request.provider;
  turn.model = request.model;
  for (const acp::ContentBlock& block : request.prompt) {
    std::string text = block.TextValue();
    // Blocks without text add no line either: "a", "", "b" become "a\nb".
    if (text.empty()) continue;
    if (!turn.text.empty()) turn.text += '\n';
    turn.text += text;
  }
  turn.gateway_url = request.gateway_url;
  turn.token = request.local_api_token;
  turn.system_prompt = request.system_prompt;
  turn.models = &request.gateway_models;
  TurnResult out;
  // The status is held back until out has been copied, because a failed turn can still have a stop
  // reason and a thread id to report.
  Status st = RunTurn(ctx, turn, &out);
  result->stop_reason = out.stop_reason;
  // Empty ids are left out: merged into the session they would erase the
  // thread of a turn that failed before reaching it, and the conversation
  // with it.
  result->metadata = Json::object();
  if (!out.thread_id.empty()) result->metadata["codexThreadId"] = out.thread_id;
  if (!out.turn_id.empty()) result->metadata["codexTurnId"] = out.turn_id;
  return st;
}

// Runs one turn from start to end: it gets the child, opens the thread, sends turn/start,
// registers the turn in turns_ and then blocks until an outcome is in the turn's box or ctx ends.
// out is filled step by step, so on failure it holds what was reached so far.
Status Codex::RunTurn(const ContextPtr& ctx, const TurnRequest& request, TurnResult* out) {
  auto child = EnsureStarted(ctx, StartRequest{request.session_id, request.gateway_url, request.token, request.models});
  if (!child) return std::unexpected(child.error());
  // Gives the child back on every return after this point. It refers to the shared_ptr inside
  // child, which is declared earlier and so is destroyed later.
  struct Release {
    Codex* self;
    const std::shared_ptr<Child>& child;
    ~Release() { self->ReleaseChild(child); }
  } release{this, *child};
  const std::shared_ptr<CodexRPC>& rpc = (*child)->rpc;

  auto thread = StartOrResumeThread(ctx, *child, request);
  if (!thread) {
    if (ctx->IsDone()) out->stop_reason = acp::kStopCancelled;
    return std::unexpected(thread.error());
  }
  const std::string& thread_id = *thread;
  out->thread_id = thread_id;
  {
    std::lock_guard lock(mu_);
    session_by_thread_[thread_id] = request.session_id;
  }
  Emit(CodexEvent{request.session_id, thread_id, "", "", "thread/started", Json{{"thread", {{"id", thread_id}}}}, 0,
                  NowUnixMilli(), true});

  PermissionKeys keys = CodexPermissionMode(request.permission_mode);
  Json params = Json::object();
  params["threadId"] = thread_id;
  params["input"] = Json::array({Json{{"type", "text"}, {"text", request.text}}});
  // Sent with every turn because thread/resume carries no permission keys; a mode changed between
  // prompts is passed on here.
  params["approvalPolicy"] = keys.approval_policy;
  params["approvalsReviewer"] = keys.reviewer;
  params["sandboxPolicy"] = keys.sandbox_policy;
  if (std::string model = QualifyCodexTurnModel(request.gateway_url, request.provider, request.model); !model.empty()) {
    params["model"] = model;
  }
  auto turn_id_of = [](const Json& answer) {
    const Json* turn = json::Member(answer, "turn");
    return turn != nullptr && turn->is_object() ? json::TextMember(*turn, "id") : std::string();
  };
  // Send and not Call, as Call drops its pending entry when ctx ends, and the answer with the turn
  // id may still be wanted after that.
  uint64_t call_id = rpc->NextID();
  Json message = Json::object();
  message["id"] = call_id;
  message["method"] = "turn/start";
  message["params"] = std::move(params);
  auto pending = rpc->Send(call_id, message);
  if (!pending) return std::unexpected(Wrapf(pending.error(), "codex turn/start"));
  Json answer;
  auto answered = (*pending)->Wait(ctx, std::nullopt, &answer);
  if (!answered) {
    // The caller gave up while the turn was being started: once Codex
    // names it, it is interrupted, so that it does not run on unseen.
    out->stop_reason = acp::kStopCancelled;
    // Runs on the child's context, since the caller's has already ended and would cut this second
    // wait short at once.
    auto [late_ctx, cancel] = WithTimeout((*child)->ctx, kCodexInterruptWait);
    Json late;
    auto got = (*pending)->Wait(late_ctx, std::nullopt, &late);
    cancel();
    if (got && *got && !turn_id_of(late).empty()) {
      (void)Interrupt((*child)->ctx, rpc, thread_id, turn_id_of(late));
    }
    return std::unexpected(Wrapf(ctx->Err().value_or(ErrCanceled()), "codex turn/start"));
  }
  if (!*answered) return std::unexpected(Wrapf(answered->error(), "codex turn/start"));
  std::string turn_id = turn_id_of(answer);
  if (turn_id.empty()) return std::unexpected(Error("codex returned an empty turn id"));
  out->turn_id = turn_id;

  auto state = std::make_shared<TurnState>();
  state->session_id = request.session_id;
  state->thread_id = thread_id;
  state->turn_id = turn_id;
  state->child = *child;
  state->done = std::make_shared<OutcomeBox>();
  {
    // The look into early_done_, the check for an exited child and the entry in turns_ share one
    // hold of mu_. With a gap between them, a completion or an exit could fall in between and
    // leave Take below without an outcome.
    std::lock_guard lock(mu_);
    std::string key = thread_id + "/" + turn_id;
    // "turn/completed" may have come before the answer to "turn/start".
    if (auto early = early_done_.find(key); early != early_done_.end()) {
      (void)state->done->TryPut(std::move(early->second));
      early_done_.erase(early);
      std::erase(early_done_order_, key);
    }
    if (state->child->exit_error) {
      (void)state->done->TryPut(TurnOutcome{"failed", std::string(acp::kStopRefusal), *state->child->exit_error});
    }
    turns_[key] = state;
    active_by_session_[request.session_id] = TurnRef{thread_id, turn_id};
  }
  Emit(CodexEvent{request.session_id, thread_id, turn_id, "", "turn/started",
                  Json{{"threadId", thread_id}, {"turn", {{"id", turn_id}}}}, 0, NowUnixMilli(), true});

  auto outcome = state->done->Take(ctx);
  // Done before the outcome is looked at, so both paths clean up, and Cancel no longer finds this
  // turn while the interrupt below waits for its answer.
  UnregisterTurn(state);
  if (!outcome) {
    (void)Interrupt(state->child->ctx, rpc, thread_id, turn_id);
    out->stop_reason = acp::kStopCancelled;
    return std::unexpected(ctx->Err().value_or(ErrCanceled()));
  }
  out->stop_reason = outcome->stop_reason;
  if (outcome->err) return std::unexpected(*outcome->err);
  return {};
}

// Tries the ways to a thread in order: resume the id in the request, resume from a rollout file,
// start a new one. When the request names a thread, only Codex not knowing it leads on to the
// other two.
Result<std::string> Codex::StartOrResumeThread(const ContextPtr& ctx, const std::shared_ptr<Child>& child,
                                               const TurnRequest& request) {
  // Both are consumed by this start, whether or not they are used.
  PendingRollout rollout;
  std::shared_ptr<const StoredHistory> history;
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_rollouts_.find(request.session_id); it != pending_rollouts_.end()) {
      rollout = std::move(it->second);
      pending_rollouts_.erase(it);
    }
    if (auto it = stored_history_.find(request.session_id); it != stored_history_.end()) {
      history = std::move(it->second);
      stored_history_.erase(it);
    }
  }
  Json common = Json::object();
  common["cwd"] = request.cwd;
  if (std::string model = QualifyCodexTurnModel(request.gateway_url, request.provider, request.model); !model.empty()) {
    common["model"] = model;
  }
  std::string_view instructions = TrimSpace(request.system_prompt);
  // Blank instructions are sent as an empty string and not left out; " hi " is sent as "hi\n".
  common["developerInstructions"] = instructions.empty() ? std::string() : std::string(instructions) + "\n";
  auto call = [&](const char* method, Json params) -> Result<std::string> {
    Json answer;
    if (auto st = child->rpc->Call(ctx, method, std::move(params), &answer); !st) {
      return std::unexpected(Wrapf(st.error(), "codex {}", method));
    }
    std::string id;
    if (const Json* thread = json::Member(answer, "thread"); thread != nullptr && thread->is_object()) {
      id = json::TextMember(*thread, "id");
    }
    if (id.empty()) return std::unexpected(Error("codex returned an empty thread id"));
    return id;
  };

  // A resumed thread keeps the tools and permissions it started with.
  if (!request.thread_id.empty()) {
    Json params = common;
    params["threadId"] = request.thread_id;
    auto resumed = call("thread/resume", std::move(params));
    // Success, any other error and a cancelled ctx end here. Going on after another error would
    // move the conversation off a thread that may still exist.
    if (resumed || !IsUnknownThread(resumed.error()) || ctx->IsDone()) return resumed;
    // Codex lost the thread (its state directory went): the session goes
    // on from its stored history, once, instead of failing every prompt.
    log::Warn("codex thread unknown; handing over the stored history",
              {{"sessionId", request.session_id}, {"threadId", request.thread_id},
               {"error", resumed.error().Message()}});
    // A rollout still pending is dropped in favour of the stored history. If there is no history,
    // or it cannot be written, the path stays empty and thread/start below is used.
    rollout = {};
    if (history) {
      auto written = WriteRollout(ctx, request.session_id, history->events, request.cwd);
      if (written) {
        rollout = std::move(*written);
      } else {
        log::Warn("materialize codex rollout for handoff failed",
                  {{"sessionId", request.session_id}, {"error", written.error().Message()}});
      }
    }
  }
  if (!rollout.path.empty()) {
    // Codex wants a thread id beside the path, and takes the file's own.
    Json params = common;
    params["path"] = rollout.path;
    params["threadId"] = rollout.id;
    return call("thread/resume", std::move(params));
  }
  Json params = common;
  PermissionKeys keys = CodexPermissionMode(request.permission_mode);
  params["approvalPolicy"] = keys.approval_policy;
  params["approvalsReviewer"] = keys.reviewer;
  params["sandbox"] = keys.sandbox;
  if (config_.list_tools) {
    auto tools = DynamicToolsParam(ctx, request.session_id);
    if (!tools) return std::unexpected(tools.error());
    params["dynamicTools"] = std::move(*tools);
  }
  return call("thread/start", std::move(params));
}

// Asks Codex to stop a turn and waits for the reply no longer than kCodexInterruptWait or the life
// of ctx. Only a failed send is returned as an error; a missing or refused answer is logged and
// the status is still success, so success does not mean that the turn has stopped.
Status Codex::Interrupt(const ContextPtr& ctx, const std::shared_ptr<CodexRPC>& rpc, const std::string& thread_id,
                        const std::string& turn_id) {
  // A request, not a notification: Codex ignores the notification form.
  uint64_t id = rpc->NextID();
  Json message = Json::object();
  message["id"] = id;
  message["method"] = "turn/interrupt";
  message["params"] = Json{{"threadId", thread_id}, {"turnId", turn_id}};
  auto pending = rpc->Send(id, message);
  if (!pending) return std::unexpected(pending.error());
  auto [wait_ctx, cancel] = WithTimeout(ctx, kCodexInterruptWait);
  auto answered = (*pending)->Wait(wait_ctx, std::nullopt, nullptr);
  cancel();
  if (!answered) {
    log::Warn("codex turn/interrupt: no answer", {{"threadId", thread_id}, {"turnId", turn_id}});
  } else if (!*answered) {
    log::Warn("codex turn/interrupt failed",
              {{"threadId", thread_id}, {"turnId", turn_id}, {"error", answered->error().Message()}});
  }
  return {};
}

// Takes the turn out of both maps, but only where they still point to it: an entry that a later
// turn of the session has put in its place is left alone. Pending approvals are ended first,
// before mu_ is taken.
void Codex::UnregisterTurn(const std::shared_ptr<TurnState>& state) {
  const std::string key = state->thread_id + "/" + state->turn_id;
  EndPendingApprovals(state->child.get(), key);
  std::lock_guard lock(mu_);
  if (auto it = turns_.find(key); it != turns_.end() && it->second == state) turns_.erase(it);
  if (auto it = active_by_session_.find(state->session_id);
      it != active_by_session_.end() && it->second.thread_id == state->thread_id &&
      it->second.turn_id == state->turn_id) {
    active_by_session_.erase(it);
  }
}

// Interrupts the session's running turn, and succeeds quietly when there is none. RunTurn is not
// woken from here; it goes on waiting for the turn's outcome or the end of its own ctx.
Status Codex::Cancel(const ContextPtr& ctx, const std::string& session_id) {
  std::shared_ptr<CodexRPC> rpc;
  TurnRef turn;
  {
    std::lock_guard lock(mu_);
    auto it = active_by_session_.find(session_id);
    if (it == active_by_session_.end() || !child_) return {};
    turn = it->second;
    auto state = turns_.find(turn.thread_id + "/" + turn.turn_id);
    if (state == turns_.end()) return {};
    // The shared_ptr is copied so that Interrupt can run after mu_ is released; held through its
    // wait, the lock would block the other users of the maps.
    rpc = state->second->child->rpc;
  }
  if (turn.turn_id.empty()) return {};
  return Interrupt(ctx, rpc, turn.thread_id, turn.turn_id);
}

// Forgets what is kept for the session. A turn still running is not interrupted and stays in
// turns_ until its own RunTurn removes it, but Cancel can no longer find it.
Status Codex::CloseSession(const ContextPtr&, const std::string& session_id) {
  std::lock_guard lock(mu_);
  std::erase_if(session_by_thread_, [&](const auto& entry) { return entry.second == session_id; });
  active_by_session_.erase(session_id);
  pending_rollouts_.erase(session_id);
  stored_history_.erase(session_id);
  return {};
}

}  // namespace tulm::executor::codex
