// towerd's relay list, as the "relays" of its configuration file and as
// the body of POST /config: decoded and validated; a list that passes
// encodes and decodes back to the same list.

#include "fuzz/target.hpp"
#include "towerd/src/config/config.hpp"
#include "towerd/src/config/config_json.hpp"

FUZZ_TARGET(towerd_config) {
  auto doc = platform::json::Parse(data);
  if (!doc || !doc->is_array()) return;
  auto relays = towerd::config::DecodeRelays(*doc);
  if (!relays) return;
  if (!towerd::config::ValidateRelays(*relays)) return;
  auto again = towerd::config::DecodeRelays(towerd::config::ToJson(*relays));
  FUZZ_CHECK(again && towerd::config::ToJson(*again) == towerd::config::ToJson(*relays));
}
