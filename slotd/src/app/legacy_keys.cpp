#include "slotd/src/app/legacy_keys.hpp"

#include "platform/log.hpp"
#include "slotd/src/ptl/keys.hpp"

namespace slotd::app {

void cleanLegacyKeys(const platform::Context& ctx, platform::redis::Client& rdb) {
  for (const char* pattern :
       {"ptl:*:desired", "ptl:*:applied", "ptl:*:gen", "ptl:*:frozen_seq", "ptl:*:lastpress"}) {
    // Best effort: a failed scan or delete leaves the old keys for the next
    // start; they are never read.
    auto keys = rdb.Scan(ctx, pattern, 100);
    if (keys) slotd::keys::ExcludeScenarioKeys(*keys);
    if (!keys || keys->empty()) continue;
    (void)rdb.Del(ctx, *keys);
    platform::log::Info("cleaned legacy keys",
                        {{"pattern", pattern}, {"count", int64_t(keys->size())}});
  }
}

}  // namespace slotd::app
