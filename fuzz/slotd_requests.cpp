// slotd's request bodies (device commands, picking tasks, presets): the
// first byte picks the route's decoder, the rest is the body; what decodes
// is then checked for colours as the lighting routes do.

#include "fuzz/target.hpp"
#include "slotd/src/api/requests.hpp"
#include "slotd/src/presets/store.hpp"
#include "slotd/src/scenario/task.hpp"

FUZZ_TARGET(slotd_requests) {
  if (data.empty()) return;
  const uint8_t which = uint8_t(data[0]) % 9;
  data.remove_prefix(1);
  using namespace slotd::api;
  switch (which) {
    case 0:
      if (auto r = DecodeControllerCommands(data)) (void)NormalizeColors(*r);
      break;
    case 1:
      if (auto r = DecodeMultiControllerCommands(data)) (void)NormalizeColors(*r);
      break;
    case 2:
      (void)DecodeControllerClearRequest(data);
      break;
    case 3:
      if (auto r = DecodeApplyRequest(data)) (void)NormalizeColors(*r);
      break;
    case 4:
      (void)DecodePressPTLQuery(data);
      break;
    case 5:
      (void)DecodePTLQuery(data);
      break;
    case 6:
      (void)DecodeBulkPTLQuery(data);
      break;
    case 7:
      (void)slotd::scenario::DecodeTask(data);
      break;
    default:
      if (auto p = slotd::presets::DecodePreset(data)) (void)slotd::presets::NormalizeColors(*p);
      break;
  }
}
