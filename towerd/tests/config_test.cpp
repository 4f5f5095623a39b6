// Relay list validation, board addresses and the registry.

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "towerd/src/config/config.hpp"
#include "towerd/src/config/config_json.hpp"
#include "towerd/src/config/registry.hpp"

namespace towerd::config {
namespace {

// Only decodes the list and does not validate it, so that broken lists reach ValidateRelays in the
// tests. A list that fails to decode is recorded as a failure and comes back empty.
std::vector<RelayConfig> parse(const std::string& text) {
  auto j = platform::json::Parse(text);
  EXPECT_TRUE(j) << text;
  auto r = DecodeRelays(*j);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? *r : std::vector<RelayConfig>{};
}

// Covers clashes of ids and outputs, then addresses and ports. In the second case green takes
// output 1 first and red then clashes with it, so the message names t1 twice and the colour red.
// Where two entries clash, the message uses the address of the later one.
TEST(Validate, TableOfRelayLists) {
  struct Case {
    std::string relays;
    std::string error;  // empty: valid
  };
  std::vector<Case> cases = {
      {R"([{"relay_ip":"127.0.0.1","lighthouses":[{"id":"t1","colors":{"red":0}}]},
           {"relay_ip":"127.0.0.2","lighthouses":[{"id":"t1","colors":{"red":0}}]}])",
       "duplicate lighthouse id: t1"},
      {R"([{"relay_ip":"127.0.0.1","lighthouses":[{"id":"t1","colors":{"green":1,"red":1}}]}])",
       "relay 127.0.0.1: output 1 used by both t1 and t1 (red)"},
      {R"([{"relay_ip":"127.0.0.1","lighthouses":[{"id":"t1","colors":{"red":1}},
                                                  {"id":"t2","colors":{"red":1}}]}])",
       "relay 127.0.0.1: output 1 used by both t1 and t2 (red)"},
      // Entries naming one board share its outputs, however the address
      // is spelt.
      {R"([{"relay_ip":"127.0.0.1","lighthouses":[{"id":"t1","colors":{"red":1}}]},
           {"relay_ip":"127.0.0.1","lighthouses":[{"id":"t2","colors":{"red":1}}]}])",
       "relay 127.0.0.1: output 1 used by both t1 and t2 (red)"},
      {R"([{"relay_ip":"127.0.0.1","relay_port":8080,"lighthouses":[{"id":"t1","colors":{"red":1}}]},
           {"relay_ip":"127.0.0.1:8080","lighthouses":[{"id":"t2","colors":{"green":1}}]}])",
       "relay 127.0.0.1:8080: output 1 used by both t1 and t2 (green)"},
      {R"([{"relay_ip":"Board-7.local","lighthouses":[{"id":"t1","colors":{"red":1}}]},
           {"relay_ip":"board-7.local:80","lighthouses":[{"id":"t2","colors":{"red":1}}]}])",
       "relay board-7.local:80: output 1 used by both t1 and t2 (red)"},
      // Other boards, or other outputs of one board, do not clash.
      {R"([{"relay_ip":"127.0.0.1","lighthouses":[{"id":"t1","colors":{"red":1}}]},
           {"relay_ip":"127.0.0.1:8080","lighthouses":[{"id":"t2","colors":{"red":1}}]},
           {"relay_ip":"127.0.0.1","lighthouses":[{"id":"t3","colors":{"red":2}}]}])",
       ""},
      {R"([{"relay_ip":"127.0.0.1","lighthouses":[{"id":"t1","colors":{"red":-1}}]}])",
       "relay 127.0.0.1: output -1 of t1 (red) is negative"},
      {R"([{"relay_ip":"127.0.0.1/x?","lighthouses":[]}])",
       "relay 127.0.0.1/x?: invalid address (host name or IP address with an optional :port "
       "expected)"},
      {R"([{"relay_ip":"evil@127.0.0.1","lighthouses":[]}])", "relay evil@127.0.0.1: invalid"},
      {R"([{"relay_ip":"127.0.0.1:80/protect","lighthouses":[]}])", "relay 127.0.0.1:80/protect"},
      {R"([{"relay_ip":"127.0.0.1:99999","lighthouses":[]}])", "relay 127.0.0.1:99999: invalid"},
      {R"([{"relay_ip":"","lighthouses":[]}])", "relay : invalid address"},
      {R"([{"relay_ip":"127.0.0.1","relay_port":70000,"lighthouses":[]}])",
       "relay 127.0.0.1: invalid port 70000"},
      {R"([{"relay_ip":"board-7.local","relay_port":8080,"lighthouses":[]}])", ""},
      {R"([{"relay_ip":"[::1]:8080","lighthouses":[]}])", ""},
      {R"([{"relay_ip":"::1","lighthouses":[]}])", "relay ::1: invalid address"},
  };
  for (const auto& c : cases) {
    auto r = ValidateRelays(parse(c.relays));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.relays << ": " << r.error().Message();
    } else {
      // Stops the test here if the list was accepted, since there would be no error to read on the
      // next line.
      ASSERT_FALSE(r) << c.relays;
      EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
    }
  }
}

TEST(RelayAddr, JoinsPortUnlessNamed) {
  struct Case {
    std::string ip;
    int64_t port;
    std::string want;
  };
  // A port written in the address wins over relay_port, and relay_port 0 adds nothing. The colons
  // inside [::1] do not count as a port, so 8080 is still appended there.
  for (const auto& c : std::vector<Case>{{"127.0.10.5", 8080, "127.0.10.5:8080"},
                                         {"127.0.10.5:81", 8080, "127.0.10.5:81"},
                                         {"127.0.10.5", 0, "127.0.10.5"},
                                         {"[::1]", 8080, "[::1]:8080"},
                                         {"[::1]:81", 8080, "[::1]:81"}}) {
    RelayConfig r;
    r.relay_ip = c.ip;
    r.relay_port = c.port;
    EXPECT_EQ(RelayAddr(r), c.want);
  }
}

TEST(Registry, ResolvesAddressesCredentialsAndOrder) {
  auto relays = parse(R"([
    {"relay_ip":"127.0.0.1","relay_port":8081,"lighthouses":[
      {"id":"b","colors":{"red":0}},{"id":"a","colors":{"red":1,"green":2}}]},
    {"relay_ip":"127.0.0.2","auth_pass":"own","lighthouses":[{"id":"c","colors":{"red":0}}]},
    {"relay_ip":"127.0.0.1:8081","auth_user":"u","auth_pass":"p",
     "lighthouses":[{"id":"d","colors":{"red":5}}]}])");
  Registry reg;
  reg.Reload(relays, "admin", "gravo");
  EXPECT_EQ(reg.RelayIPs(), (std::vector<std::string>{"127.0.0.1:8081", "127.0.0.2"}));
  EXPECT_EQ(reg.LighthousesByRelay("127.0.0.1:8081"), (std::vector<std::string>{"b", "a", "d"}));
  EXPECT_TRUE(reg.HasRelay("127.0.0.2"));
  // Lookups take the resolved address, so the bare host name of a board configured with a port
  // finds nothing.
  EXPECT_FALSE(reg.HasRelay("127.0.0.1"));
  EXPECT_TRUE(reg.LighthousesByRelay("127.0.0.9").empty());
  auto a = reg.Get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->relay_ip, "127.0.0.1:8081");
  EXPECT_EQ(a->auth_user, "admin");
  EXPECT_EQ(a->auth_pass, "gravo");
  auto c = reg.Get("c");
  // User and password fall back separately: this entry gives only a password, so it gets the
  // default user with its own password.
  EXPECT_EQ(c->auth_user, "admin");
  EXPECT_EQ(c->auth_pass, "own");
  // Credentials belong to the entry, not the board: d has its own although a, on the same board,
  // uses the defaults.
  EXPECT_EQ(reg.Get("d")->auth_user, "u");
  EXPECT_FALSE(reg.Get("zz"));
  EXPECT_EQ(reg.List().size(), 4u);
  // A reload replaces the whole content; with an empty list nothing of the earlier one may remain.
  reg.Reload({}, "admin", "gravo");
  EXPECT_FALSE(reg.Has("a"));
  EXPECT_TRUE(reg.RelayIPs().empty());
}

// The member name is read in any case and written in lower case. An unset port, credentials, zone
// or label is left out, but "colors" is written even when empty, as for t2. The text is compared
// exactly, so the order of the members counts too.
TEST(RelayJson, RoundTripLeavesOutEmptyMembers) {
  auto relays = parse(R"([{"RELAY_IP":"127.0.0.1","lighthouses":[
      {"id":"t1","colors":{"red":0},"zone":"A","placement_prefixes":["A-1"],"label":"x"},
      {"id":"t2","colors":{}}]}])");
  EXPECT_EQ(platform::json::Dump(ToJson(relays)),
            R"([{"relay_ip":"127.0.0.1","lighthouses":[{"id":"t1","colors":{"red":0},)"
            R"("zone":"A","placement_prefixes":["A-1"],"label":"x"},{"id":"t2","colors":{}}]}])");
}

}  // namespace
}  // namespace towerd::config
