#pragma once
// What towerd does around its tasks: start-up cleaning, the demo apply
// function and the telemetry profile.

#include "foundation/telemetry.hpp"
#include "platform/context.hpp"
#include "towerd/src/app/deps.hpp"

namespace towerd::app {

// CleanOnStartup clears old board statuses and, with clean_on_startup,
// switches every configured output off ("clean startup failed" per failure)
// and deletes every desired, applied and generation key.
void CleanOnStartup(const platform::Context& ctx, Deps& d);

// MakeDemoApplyFn stores a demo's desired state without waiting; a
// lighthouse removed from the configuration meanwhile is skipped.
demo::ApplyFunc MakeDemoApplyFn(Deps& d);

foundation::telemetry::Profile TelemetryProfile(const platform::Context& ctx, Deps& d);

}  // namespace towerd::app
