#pragma once
// Removal of the Redis keys of an earlier key layout, done at start-up when
// clean_ptl_on_startup is set.

#include "platform/context.hpp"
#include "platform/redis.hpp"

namespace slotd::app {

// cleanLegacyKeys deletes every key matching "ptl:*:desired",
// "ptl:*:applied", "ptl:*:gen", "ptl:*:frozen_seq" and "ptl:*:lastpress" and
// logs "cleaned legacy keys" for each pattern that matched something.
void cleanLegacyKeys(const platform::Context& ctx, platform::redis::Client& rdb);

}  // namespace slotd::app
