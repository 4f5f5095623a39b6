// slotsim as a peer sees it: Modbus TCP on one port, the HTTP API on the
// other, both against the running program.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/modbus_client.hpp"
#include "tests/support/slotsim_process.hpp"
#include "tests/support/support.hpp"

namespace {

using platform::json::Json;
using testsupport::SlotsimProcess;

// The two second timeout leaves ample room for the 200 ms delay one test sets.
platform::modbus::Client Modbus(const SlotsimProcess& sim) {
  platform::modbus::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = sim.ModbusPort();
  o.response_timeout = std::chrono::seconds(2);
  return platform::modbus::Client(o);
}

// Reads the unit over HTTP. This does not consume pending presses, which the press test relies on.
Json Unit(const SlotsimProcess& sim, int unit) {
  return *platform::json::Parse(sim.Get("/api/units/" + std::to_string(unit)));
}

// Gives the status code, so refusals can be told apart. A failed exchange returns -1, which
// matches no HTTP status, and then leaves answer untouched.
int Status(const SlotsimProcess& sim, const std::string& method, const std::string& path,
           const std::string& body, std::string* answer = nullptr) {
  platform::http::ClientRequest req;
  req.method = method;
  req.url = sim.BaseURL() + path;
  req.body = body;
  auto res = platform::http::Do(platform::Context::Background(), req);
  if (!res) return -1;
  if (answer) *answer = res->body;
  return res->status;
}

TEST(Slotsim, WritesShowInRegistersAndReadsSeeThem) {
  SlotsimProcess sim({.units = "1-3,7", .device_type = "0Sub_6Count"});
  auto mb = Modbus(sim);
  // Registers 0 to 6 in order: state, ID, colour, buttons, low word of the number, sub-position,
  // hold counter.
  const std::vector<uint16_t> state = {1, 0, 32, 0, 57920, 0, 0};
  ASSERT_TRUE(mb.WriteMultipleRegisters(7, 0, state));
  const std::vector<uint16_t> high = {1};
  ASSERT_TRUE(mb.WriteMultipleRegisters(7, 28, high));

  Json u = Unit(sim, 7);
  EXPECT_EQ(u["state"], "Activated");
  EXPECT_EQ(u["color"], "Red");
  // The API joins the two words: 1 * 65536 + 57920 = 123456.
  EXPECT_EQ(u["number"], 123456);
  EXPECT_EQ(u["registers"][27], 1);  // device type code

  auto regs = mb.ReadHoldingRegisters(7, 0, 29);
  ASSERT_TRUE(regs) << regs.error().Message();
  EXPECT_EQ((*regs)[2], 32);
  EXPECT_EQ((*regs)[28], 1);

  Json all = *platform::json::Parse(sim.Get("/api/units"));
  ASSERT_EQ(all.size(), 4u);
  // The units are 1, 2, 3 and 7 in ascending order, so the fourth entry is unit 7.
  EXPECT_EQ(all[3]["unit"], 7);
  Json state_doc = *platform::json::Parse(sim.Get("/api/state"));
  EXPECT_EQ(state_doc["modbus_port"], sim.ModbusPort());
  EXPECT_EQ(state_doc["counters"]["writes"], 2);
  // Only the Modbus read counts; fetching units over HTTP does not move this counter.
  EXPECT_EQ(state_doc["counters"]["reads"], 1);
}

TEST(Slotsim, BroadcastReachesEveryUnitWithoutAnswer) {
  SlotsimProcess sim({.units = "1-4"});
  auto mb = Modbus(sim);
  const std::vector<uint16_t> lit = {1, 0, 64, 0, 5, 0, 0};
  for (uint8_t u = 1; u <= 4; ++u) ASSERT_TRUE(mb.WriteMultipleRegisters(u, 0, lit));
  const std::vector<uint16_t> zeros(7, 0);
  // The client reports success for unit 0 although no answer comes back. Were one sent, it could
  // be taken for the reply to the next request.
  ASSERT_TRUE(mb.WriteMultipleRegisters(0, 0, zeros));
  // The connection stays in step: the next exchange gets its own answer.
  for (uint8_t u = 1; u <= 4; ++u) {
    auto regs = mb.ReadHoldingRegisters(u, 0, 7);
    ASSERT_TRUE(regs) << regs.error().Message();
    EXPECT_EQ(*regs, zeros) << int(u);
  }
  Json log = *platform::json::Parse(sim.Get("/api/log"));
  ASSERT_FALSE(log.empty());
  // The log starts with the newest entry, so the broadcast stands before the four single writes,
  // recorded as unit 0.
  EXPECT_EQ(log[0]["unit"], 0);
}

TEST(Slotsim, MissingUnitAndBadAddressGetExceptions) {
  SlotsimProcess sim({.units = "2"});
  auto mb = Modbus(sim);
  auto r = mb.ReadHoldingRegisters(9, 0, 7);
  ASSERT_FALSE(r);
  // Checking the code proves that the gateway answered; a plain failure could as well be a
  // timeout.
  EXPECT_EQ(mb.LastException(), 0x0B);
  const std::vector<uint16_t> one = {1};
  EXPECT_FALSE(mb.WriteMultipleRegisters(9, 0, one));
  EXPECT_EQ(mb.LastException(), 0x0B);
  // Register 24 starts the firmware text and is read-only.
  EXPECT_FALSE(mb.WriteMultipleRegisters(2, 24, one));
  EXPECT_EQ(mb.LastException(), 0x02);
  // Registers 20 to 29 are asked for, but the last one in the map is 28.
  EXPECT_FALSE(mb.ReadHoldingRegisters(2, 20, 10));
  EXPECT_EQ(mb.LastException(), 0x02);
  EXPECT_TRUE(mb.ReadHoldingRegisters(2, 0, 29));
}

TEST(Slotsim, PressIsSeenByTheNextReadEvenAfterRelease) {
  SlotsimProcess sim({.units = "1-2"});
  auto mb = Modbus(sim);
  sim.Post("/api/units/2/press", R"({"button":"led"})");
  sim.Post("/api/units/2/release", R"({"button":"led"})");
  Json u = Unit(sim, 2);
  // The button still shows as pressed because the press is pending, while held already reports it
  // as up.
  EXPECT_EQ(u["buttons"]["led"], true);
  EXPECT_EQ(u["held"]["led"], false);
  // This first Modbus read consumes the press, so the same read repeated below finds 0.
  EXPECT_EQ((*mb.ReadHoldingRegisters(2, 0, 7))[3], 1);
  EXPECT_EQ((*mb.ReadHoldingRegisters(2, 0, 7))[3], 0);

  sim.Post("/api/units/1/press", R"({"button":"arrows"})");
  EXPECT_EQ((*mb.ReadHoldingRegisters(1, 3, 1))[0], 64);
  EXPECT_EQ((*mb.ReadHoldingRegisters(1, 3, 1))[0], 64);
  // An empty body names no button and releases all of them.
  sim.Post("/api/units/1/release", "");
  EXPECT_EQ((*mb.ReadHoldingRegisters(1, 3, 1))[0], 0);

  sim.Post("/api/units/1/click", R"({"button":"fun"})");
  sim.Post("/api/units/1/hold", R"({"steps":2})");
  // One read picks up both effects: the click as bit value 4 and the two hold steps in register 6.
  auto regs = *mb.ReadHoldingRegisters(1, 0, 7);
  EXPECT_EQ(regs[3], 4);
  EXPECT_EQ(regs[6], 2);
}

TEST(Slotsim, DelayAndErrorRateSettings) {
  // The flag takes percent, so 100 becomes a rate of 1 and the first read is sure to fail.
  SlotsimProcess sim({.units = "1", .error_rate_percent = 100});
  auto mb = Modbus(sim);
  EXPECT_FALSE(mb.ReadHoldingRegisters(1, 0, 7));
  EXPECT_EQ(mb.LastException(), 0x0B);

  Json s = *platform::json::Parse(sim.Post("/api/settings", R"({"error_rate":0,"delay_ms":200})"));
  EXPECT_EQ(s["delay_ms"], 200);
  EXPECT_EQ(s["error_rate"], 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(mb.ReadHoldingRegisters(1, 0, 7));
  // The bound sits 10 ms under the configured delay to allow for timer differences. There is no
  // upper bound, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

  // Absent members keep their value; the rate is clamped to 0..1.
  s = *platform::json::Parse(sim.Post("/api/settings", R"({"error_rate":5})"));
  EXPECT_EQ(s["delay_ms"], 200);
  EXPECT_EQ(s["error_rate"], 1);
  Json counters = (*platform::json::Parse(sim.Get("/api/state")))["counters"];
  // Only the very first read was failed on purpose. The rate went back up to 1 afterwards, but no
  // Modbus request followed.
  EXPECT_EQ(counters["injected_errors"], 1);
}

TEST(Slotsim, BadRequestsAreRefused) {
  SlotsimProcess sim({.units = "1-2"});
  struct Case {
    std::string method, path, body;
    int status;
  };
  // A unit that is missing or not a number gives 404; a body that cannot be used gives 400. The
  // bodies range from empty and cut-off JSON to valid JSON of the wrong shape, such as "[]" or a
  // text where a number belongs.
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/units/9", "", 404},
           {"GET", "/api/units/abc", "", 404},
           {"POST", "/api/units/1/press", R"({"button":"lamp"})", 400},
           {"POST", "/api/units/1/press", "", 400},
           {"POST", "/api/units/1/press", "{", 400},
           {"POST", "/api/units/3/click", R"({"button":"led"})", 404},
           {"POST", "/api/units/1/hold", R"({"steps":"x"})", 400},
           {"POST", "/api/settings", R"({"delay_ms":"slow"})", 400},
           {"POST", "/api/settings", "[]", 400},
       }) {
    std::string answer;
    EXPECT_EQ(Status(sim, c.method, c.path, c.body, &answer), c.status)
        << c.method << " " << c.path << " " << c.body;
    // Every refusal must also carry a JSON error member, not just a status.
    EXPECT_NE(answer.find("\"error\""), std::string::npos) << answer;
  }
  // Nothing changed on the way.
  EXPECT_EQ(Unit(sim, 1)["registers"][3], 0);
}

TEST(Slotsim, PortsOutsideTheRangeEndTheProgram) {
  struct Case {
    std::string modbus_port, http_port, want;
  };
  // The port not under test gets a free number, so a failure can only come from the bad one.
  const std::string free_modbus = std::to_string(testsupport::FreePort());
  const std::string free_http = std::to_string(testsupport::FreePort());
  // The large values are 2^32 + 1 and 2^32. Cut to 32 bits they would become 1 and 0, both
  // acceptable ports, so they catch a range check made after narrowing.
  const Case cases[] = {
      {"70000", free_http, "modbus server error"},      {"-1", free_http, "modbus server error"},
      {"4294967297", free_http, "modbus server error"}, {free_modbus, "70000", "http server error"},
      {free_modbus, "4294967296", "http server error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("-modbus-port " + c.modbus_port + " -http-port " + c.http_port);
    testsupport::Process p(
        testsupport::BinaryPath("slotsim"),
        {"-host", "127.0.0.1", "-modbus-port=" + c.modbus_port, "-http-port=" + c.http_port});
    // Status 1 is the one for a port that cannot be opened; bad unit IDs or device types would
    // give 2.
    EXPECT_EQ(p.Wait(), 1) << p.Output();
    EXPECT_NE(p.Output().find(c.want), std::string::npos) << p.Output();
    EXPECT_NE(p.Output().find("invalid port"), std::string::npos) << p.Output();
  }
}

TEST(Slotsim, ResetAndRestart) {
  SlotsimProcess sim({.units = "1"});
  auto mb = Modbus(sim);
  const std::vector<uint16_t> lit = {1, 0, 64, 0, 5, 0, 0};
  ASSERT_TRUE(mb.WriteMultipleRegisters(1, 0, lit));
  sim.Post("/api/reset");
  EXPECT_EQ(Unit(sim, 1)["state"], "Deactivated");
  // A requested stop has to end with status 0 and the final log line, which shows that
  // cancellation was not reported as an error.
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_NE(sim.LastOutput().find("shutdown complete"), std::string::npos) << sim.LastOutput();
  // With the program down the same client must fail, so the success after the restart is a new
  // connection.
  EXPECT_FALSE(mb.ReadHoldingRegisters(1, 0, 7));
  // The client keeps the port it was built with, so the restarted program has to serve on that
  // same port.
  sim.Start();
  EXPECT_TRUE(mb.ReadHoldingRegisters(1, 0, 7));  // the client reopens by itself
}

}  // namespace
