// paneld's configuration document: decoded over the defaults, the
// durations bounded and the display addresses normalised as loading does.

#include "fuzz/target.hpp"
#include "paneld/src/config/config.hpp"

FUZZ_TARGET(paneld_config) {
  auto cfg = paneld::config::Parse(data);
  if (!cfg) return;
  cfg->ComputeDurations();
  paneld::config::FinishDisplays(cfg->displays);
  for (const auto& d : cfg->displays) FUZZ_CHECK(d.port != 0);
}
