#pragma once
// Building the orchestration side of the service: the scenario engine with
// its hooks into the apply pipeline, and the preset store.

#include <memory>

#include "platform/context.hpp"

#include "slotd/src/presets/store.hpp"
#include "slotd/src/scenario/engine.hpp"

namespace slotd::app {

struct Deps;

// EngineHooks binds the engine's hooks to the apply pipeline of deps.
scenario::Hooks EngineHooks(Deps& deps);
// NewEngine: the engine on deps' Redis client and hooks, reading the task
// policy from the live configuration; `webhook` may be empty.
std::unique_ptr<scenario::Engine> NewEngine(Deps& deps, scenario::WebhookHook webhook);
// ResumeTasks takes up the picking tasks stored in Redis (Engine::
// ResumeStored), logging a failure: the records stay for the next try.
void ResumeTasks(const platform::Context& ctx, Deps& deps);
// EngineWebhooks hands the engine's webhook events to the webhook senders:
// task events go with their task body to the service-wide targets and those
// of every controller the task names; other events (a relayed press) take
// the generic body.
scenario::WebhookHook EngineWebhooks(Deps& deps);
// VersionNumber keeps the decimal digits of a version text, in order
// ("v1.05" gives 105; no digits give 0).
int64_t VersionNumber(std::string_view text);

}  // namespace slotd::app
