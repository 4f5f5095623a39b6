// switchsim's requests: the switching path of a relay board
// (/protect/rb<N>n.cgi) and the settings body of its API. The first byte
// picks which; a path that parses has exactly the shape the board knows.

#include "fuzz/target.hpp"
#include "platform/json.hpp"
#include "switchsim/src/api/cgi_path.hpp"
#include "switchsim/src/api/codec.hpp"

FUZZ_TARGET(switchsim_request) {
  if (data.empty()) return;
  const bool path = (data[0] & 1) != 0;
  data.remove_prefix(1);
  if (!path) {
    if (auto s = switchsim::api::DecodeSettings(data)) (void)switchsim::api::SettingsJson(*s);
    return;
  }
  auto cmd = switchsim::api::ParseSwitchPath(data);
  if (!cmd) return;
  FUZZ_CHECK(data.starts_with("/protect/rb") && data.ends_with(".cgi"));
  FUZZ_CHECK(cmd->index >= 0);
  FUZZ_CHECK(cmd->on == (data[data.size() - 5] == 'n'));
}
