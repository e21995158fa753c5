// The agent of a session: the one a request names, or for a session without
// one the router model's answer, else the registry's fallback.
#include "handler/agent_choice.h"

#include <chrono>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "handler/handler.h"

namespace tulm::handler {

namespace {

constexpr std::string_view kRouterAgent = "dazazuz";

// The plain-text content of the first choice's message, trimmed.
std::string FirstChoiceText(const json::Json& response) {
  auto choices = response.find("choices");
  if (choices == response.end() || !choices->is_array() || choices->empty()) return "";
  const json::Json& first = (*choices)[0];
  if (!first.is_object()) return "";
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return "";
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return "";
  return std::string(TrimSpace(content->get_ref<const std::string&>()));
}

}  // namespace

Result<gateway::Route> ResolveProfileModel(const gateway::Config& config, std::string_view session_model,
                                           std::string_view requested_model, const agent::Profile& profile) {
  std::string_view model = TrimSpace(requested_model);
  if (model.empty() || model == "auto") model = TrimSpace(session_model);
  if (model.empty() || model == "auto") model = TrimSpace(profile.Model);
  return gateway::ResolveRoute(config, TrimSpace(profile.Provider), model);
}

Result<std::string> Handler::SelectSessionAgent(const ContextPtr& ctx, const sessionstore::CreateSession& request) {
  const auto start = std::chrono::steady_clock::now();
  std::string selected;
  auto done = [&](std::string_view reason, const std::optional<Error>& err = std::nullopt) {
    int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    log::Attrs attrs{{"stage", "select_agent"}, {"selected", selected}, {"reason", reason}, {"elapsedMs", elapsed}};
    if (err) {
      attrs.emplace_back("error", *err);
      log::Log(log::kWarn, "agent selection completed", attrs);
    } else {
      log::Log(log::kInfo, "agent selection completed", attrs);
    }
  };

  std::string requested = agent::NormalizeID(request.Agent);
  if (!requested.empty()) {
    auto profile = agents_->Get(requested);
    if (profile && profile->Enabled) {
      selected = profile->ID;
      done("explicit_request");
      return selected;
    }
    Error err = Errorf("agent \"{}\" is not enabled", requested);
    done("requested_agent_unavailable", err);
    return std::unexpected(err);
  }

  std::vector<agent::Profile> candidates = agents_->List(true);
  selected = agents_->Fallback().ID;
  auto engine = GatewaySnapshot();
  if (!engine || !engine->Acquire()) {
    done("gateway_unavailable");
    return selected;
  }
  struct Held {
    gateway::Engine& engine;
    ~Held() { engine.Release(); }
  } held{*engine};

  auto router = agents_->Get(kRouterAgent);
  if (!router || !router->Enabled) {
    done("router_agent_unavailable");
    return selected;
  }
  auto route = ResolveProfileModel(engine->config(), "", "", *router);
  if (!route) {
    done("router_model_unavailable", route.error());
    return selected;
  }

  json::OrderedJson list = json::OrderedJson::array();
  for (const agent::Profile& p : candidates) {
    list.push_back({{"description", p.Description}, {"id", p.ID}, {"name", p.Name}});
  }
  std::string prompt =
      "Choose the best agent for the session. Return exactly one candidate id and no other text. Candidates: " +
      json::Encode(list) + "\nTask: " + request.Instruction;
  auto chat = std::make_shared<gateway::ChatRequest>();
  chat->provider = route->provider;
  chat->model = route->model;
  chat->messages = std::make_shared<const json::Json>(json::Json::array({{{"role", "user"}, {"content", prompt}}}));
  chat->params = std::make_shared<const json::Json>(json::Json::object());

  auto [call_ctx, cancel] = WithTimeout(ctx, options_.router_timeout);
  auto response = engine->Chat(call_ctx, chat);
  cancel();
  if (!response) {
    done("router_request_failed", response.error());
    return selected;
  }
  std::string answer = FirstChoiceText(*response);
  if (answer.empty()) {
    done("router_response_empty");
    return selected;
  }
  for (const agent::Profile& p : candidates) {
    if (p.ID == answer) {
      selected = answer;
      done("router_selected");
      return selected;
    }
  }
  done("router_response_invalid", Errorf("unknown agent \"{}\"", answer));
  return selected;
}

}  // namespace tulm::handler
