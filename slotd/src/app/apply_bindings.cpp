// The service's entry points into its apply pipeline, for the routes and
// jobs that hold the service's shared objects.

#include "slotd/src/app/deps.hpp"

namespace slotd::app {

platform::Expected<void> ApplyDesiredState(const platform::Context& ctx, Deps& deps,
                                           std::string_view ip, int64_t unit, bool active,
                                           int64_t number, int64_t sub, std::string_view color) {
  return deps.apply->Apply(ctx, ip, unit,
                           ptl::DesiredState{active, number, sub, std::string(color)});
}

apply::ApplyControllerResult ApplyController(const platform::Context& ctx, Deps& deps,
                                             std::string_view ip, int64_t sequence,
                                             const std::vector<apply::ApplyUnit>& units) {
  return deps.apply->ApplyController(ctx, ip, sequence, units);
}

}  // namespace slotd::app
