// panelsim as a program: a libmodbus client drives it like the display
// service does, the web API and the WebSocket show the result, raw frames
// probe the Modbus edge, and the program starts and stops as documented.

#include <gtest/gtest.h>
#include <signal.h>

#include "panelsim/tests/sim.hpp"
#include "tests/support/bad_handshakes.hpp"
#include "tests/support/modbus_peer.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/ws_client.hpp"

namespace panelsim::testing {
namespace {

namespace mb = testsupport::modbus;
using namespace std::chrono_literals;

// The display service's way of showing a state: clear the text registers,
// then per line its colour and its text, then the brightness. Returns the
// number of register writes.
size_t ApplyState(Modbus& m) {
  size_t writes = 0;
  // Registers 0 to 20 are the three lines of seven, so nothing of an earlier text can remain
  // behind a shorter new one.
  for (uint16_t r = 0; r <= 20; ++r, ++writes) EXPECT_EQ(m.Write(r, 0), "");
  EXPECT_EQ(m.Write(60100, 2), "");
  // ShowText returns how many registers it wrote, and the 1 is the colour. The whole sequence
  // comes to 21 + (1 + 2) + (1 + 6) + (1 + 4) + 1 = 37 writes.
  writes += 1 + m.ShowText(0, "ABC");
  EXPECT_EQ(m.Write(60101, 6), "");
  writes += 1 + m.ShowText(7, "Привет, мир!");
  EXPECT_EQ(m.Write(60102, 9), "");
  writes += 1 + m.ShowText(14, "Ряд 7 №4");
  EXPECT_EQ(m.Write(60000, 5), "");
  return writes + 1;
}

TEST(PanelsimE2E, TextWrittenOverModbusShowsOnTheApiAndTheWebSocket) {
  Sim sim;
  testsupport::WsClient ws;
  // The socket must be open before the first write, since changes are not announced while no web
  // client is connected.
  ASSERT_TRUE(ws.Connect(sim.HttpPort(), "/ws")) << ws.LastError();
  // A new client is sent the current state at once, before anything changes. It has to be taken
  // off the socket here or the frame count below would be off by one.
  auto first = ws.Receive();
  ASSERT_TRUE(first.has_value());
  auto hello = platform::json::Parse(*first).value();
  EXPECT_EQ(hello["display"]["text_top"], "");
  EXPECT_EQ(hello["display"]["color_top"]["name"], "---");
  EXPECT_EQ(hello["modbus_port"], sim.ModbusPort());
  EXPECT_FALSE(hello.contains("http_port"));

  Modbus m(sim.ModbusPort());
  size_t writes = ApplyState(m);

  // One frame per register written; the last shows the finished state.
  Json last;
  // Receives exactly as many frames as there were writes, so a missing one fails with its index.
  // Only the last frame is kept, because the earlier ones may show a half-built display.
  for (size_t i = 0; i < writes; ++i) {
    auto f = ws.Receive();
    ASSERT_TRUE(f.has_value()) << "frame " << i << " of " << writes;
    last = platform::json::Parse(*f).value();
  }
  // Silence for 300 ms shows that no write was announced twice.
  EXPECT_FALSE(ws.Receive(300ms).has_value());
  const std::string want_display =
      R"({"text_top":"ABC","text_middle":"Привет, мир!","text_bottom":"Ряд 7 №4",)"
      R"("color_top":{"value":2,"name":"GREEN"},"color_middle":{"value":6,"name":"LIGHT_BLUE"},)"
      R"("color_bottom":{"value":9,"name":"UNKNOWN"},"brightness":5})";
  EXPECT_EQ(platform::json::Dump(last["display"]), want_display);

  auto state = sim.Do("GET", "/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.headers.Get("Content-Type"), "application/json");
  // The body is compared byte for byte, final newline included. Unlike the WebSocket frame, this
  // answer also carries http_port.
  EXPECT_EQ(state.body, R"({"display":)" + want_display + R"(,"settings":{"modbus_port":)" +
                            std::to_string(sim.ModbusPort()) +
                            R"(,"delay_ms":0,"error_rate":0},"modbus_port":)" +
                            std::to_string(sim.ModbusPort()) + R"(,"http_port":)" +
                            std::to_string(sim.HttpPort()) + "}\n");

  // Registers read back as written, high byte first.
  EXPECT_EQ(m.Read(0, 3), (std::vector<uint16_t>{0x4142, 0x4300, 0}));
  EXPECT_EQ(m.Read(60000, 1), (std::vector<uint16_t>{5}));

  auto log = sim.GetJson("/api/log");
  // Equality holds only because 37 writes stay below the log's limit of 200; a longer sequence
  // would lose its oldest entries.
  ASSERT_EQ(log.size(), writes);
  // Newest first: index 0 is the brightness, written last, and index writes - 1 is the first
  // clearing write, to register 0.
  EXPECT_EQ(log[0]["register"], 60000);
  EXPECT_EQ(log[0]["value"], 5);
  EXPECT_EQ(log[0]["action"], "brightness");
  EXPECT_TRUE(log[0]["ip"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(log[writes - 1]["register"], 0);
  EXPECT_EQ(log[writes - 1]["action"], "text_top");

  // Reset clears the view, keeps the log, and tells the browser.
  auto reset = sim.Do("POST", "/api/reset");
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, "{\"status\":\"ok\"}\n");
  // Reset is one change however many registers it clears, so one frame is expected.
  auto after = ws.Receive();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(platform::json::Parse(*after).value()["display"]["text_top"], "");
  EXPECT_EQ(sim.GetJson("/api/log").size(), writes);
}

TEST(PanelsimE2E, RawFramesGetTheDisplaysAnswers) {
  Sim sim;
  Modbus m(sim.ModbusPort());
  // Gives the read cases a value that is not zero: their answer {3, 2, 0, 5} is function 3, two
  // data bytes and the value 5.
  ASSERT_EQ(m.Write(60000, 5), "");
  struct Case {
    const char* name;
    mb::Bytes request;
    std::optional<mb::Bytes> answer;  // nullopt: connection closed
  };
  // In an exception answer, code 3 is an illegal data value and code 1 an illegal function. Reads
  // stop at the protocol's 125 registers, so 126 is refused, as is 0, while a write of 0 registers
  // is accepted. Where a case sends two frames, the first must draw no answer. A length of 262 is
  // one more than the largest request, 1 + 1 + 2 + 2 + 1 + 2 * 127 = 261, and closes the
  // connection.
  const Case cases[] = {
      {"brightness read", mb::Frame(1, 247, mb::ReadPdu(60000, 1)),
       mb::Frame(1, 247, {3, 2, 0, 5})},
      {"read quantity 126", mb::Frame(2, 247, mb::ReadPdu(0, 126)), mb::Exc(2, 247, 3, 3)},
      {"read quantity 0", mb::Frame(3, 247, mb::ReadPdu(0, 0)), mb::Exc(3, 247, 3, 3)},
      {"read pdu of 4 bytes", mb::Frame(4, 247, {3, 0, 0, 1}), mb::Exc(4, 247, 3, 3)},
      {"byte count 4 for quantity 1", mb::Frame(5, 247, mb::WritePdu(0, {7, 7}, 1, 4)),
       mb::Exc(5, 247, 16, 3)},
      {"fewer value bytes than counted", mb::Frame(6, 247, mb::WritePdu(0, {7}, 2, 4)),
       mb::Exc(6, 247, 16, 3)},
      {"write pdu of 5 bytes", mb::Frame(7, 247, {16, 0, 0, 0, 1}), mb::Exc(7, 247, 16, 3)},
      {"write single register", mb::Frame(8, 247, {6, 0, 0, 0, 1}), mb::Exc(8, 247, 6, 1)},
      {"write quantity 0", mb::Frame(9, 247, mb::WritePdu(3, {}, 0, 0)),
       mb::Frame(9, 247, {16, 0, 3, 0, 0})},
      {"read wraps past 65535", mb::Frame(10, 247, mb::ReadPdu(65535, 2)),
       mb::Frame(10, 247, {3, 4, 0, 0, 0, 0})},
      {"length 0 skipped",
       mb::Concat({mb::Frame(11, 1, {}, 0), mb::Frame(12, 1, mb::ReadPdu(60000, 1))}),
       mb::Frame(12, 1, {3, 2, 0, 5})},
      {"empty pdu unanswered",
       mb::Concat({mb::Frame(13, 1, {}, 1), mb::Frame(14, 1, mb::ReadPdu(60000, 1))}),
       mb::Frame(14, 1, {3, 2, 0, 5})},
      {"protocol id not examined", mb::Frame(15, 3, mb::ReadPdu(60000, 1), -1, 77),
       mb::Frame(15, 3, {3, 2, 0, 5})},
      {"length beyond any request", mb::Frame(16, 1, mb::ReadPdu(0, 1), 300), std::nullopt},
      {"length 262", mb::Frame(17, 1, mb::ReadPdu(0, 1), 262), std::nullopt},
  };
  // Taken after the brightness write above, so the comparison at the end covers the raw frames
  // alone.
  size_t logged = sim.GetJson("/api/log").size();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new connection for each case, because some cases end with the server closing it and unread
    // bytes must not reach the next one.
    mb::Peer p(sim.ModbusPort());
    ASSERT_TRUE(p.Send(tc.request));
    if (tc.answer) {
      // The transaction number is part of the comparison. In the two-frame cases the first answer
      // to arrive must be number 12 or 14, which proves that 11 and 13 were passed over.
      EXPECT_EQ(p.Answer(), *tc.answer);
    } else {
      EXPECT_TRUE(p.ClosedWithin(5s));
    }
  }
  EXPECT_EQ(sim.GetJson("/api/log").size(), logged);  // nothing was written
  // The refused writes carried the value 7 for register 0, so zeros here show that no part of them
  // was stored.
  EXPECT_EQ(m.Read(0, 2), (std::vector<uint16_t>{0, 0}));

  // The longest request there is, 127 registers in a length of 261, is served.
  mb::Peer longest(sim.ModbusPort());
  // The answer echoes the address, 1000 as 0x03E8, and the quantity. Register 1126 is 1000 + 126,
  // the last of the block, so reading 9 there shows that the tail was stored too.
  ASSERT_TRUE(longest.Send(mb::Frame(18, 1, mb::WritePdu(1000, std::vector<uint16_t>(127, 9)))));
  EXPECT_EQ(longest.Answer(), mb::Frame(18, 1, {16, 0x03, 0xE8, 0, 127}));
  EXPECT_EQ(m.Read(1126, 1), (std::vector<uint16_t>{9}));
}

TEST(PanelsimE2E, BackToBackAndMisbehavingClientsDoNotDisturbEachOther) {
  Sim sim;
  mb::Peer stalled(sim.ModbusPort()), vanishing(sim.ModbusPort()), burst(sim.ModbusPort());
  auto write = mb::Frame(1, 247, mb::WritePdu(0, {0x4142}));
  // The whole frame is 15 bytes: a 7-byte header and an 8-byte write. Ten bytes stop after the
  // register address, before the quantity and the value.
  ASSERT_TRUE(stalled.Send(mb::Bytes(write.begin(), write.begin() + 10)));
  // Four bytes end before the length field, so the server does not yet know the frame's size when
  // the client goes away.
  ASSERT_TRUE(vanishing.Send(mb::Bytes(write.begin(), write.begin() + 4)));
  vanishing.Close();

  // Both requests travel in one send, so the server has to split them itself. The answers must
  // come in order, and the read must already see the value written just before it.
  ASSERT_TRUE(burst.Send(mb::Concat(
      {mb::Frame(1, 247, mb::WritePdu(7, {0x4F4B})), mb::Frame(2, 247, mb::ReadPdu(7, 1))})));
  EXPECT_EQ(burst.Answer(), mb::Frame(1, 247, {16, 0, 7, 0, 1}));
  EXPECT_EQ(burst.Answer(), mb::Frame(2, 247, {3, 2, 0x4F, 0x4B}));

  // The stalled connection is still open with its half frame while this client is served.
  Modbus m(sim.ModbusPort());
  EXPECT_EQ(m.Read(0, 1), (std::vector<uint16_t>{0}));  // the half write did nothing
  // 0x4F4B, written to the middle line's first register, is "OK".
  EXPECT_EQ(sim.GetJson("/api/state")["display"]["text_middle"], "OK");
}

TEST(PanelsimE2E, SettingsFromFlagsAndApi) {
  // The flag takes a percentage, so 25 shows up as 0.25 in the API, which works with
  // probabilities.
  Sim sim({"-error-rate", "25", "-delay", "0"});
  auto s = sim.Do("GET", "/api/settings");
  EXPECT_EQ(s.status, 200);
  std::string port = std::to_string(sim.ModbusPort());
  EXPECT_EQ(s.body, R"({"modbus_port":)" + port +
                        R"(,"delay_ms":0,"error_rate":0.25})"
                        "\n");

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The cases run in order against one program, and each accepted body replaces all the settings:
  // the second leaves out error_rate and gets 0, not the 1 set before it. The rate is limited to
  // 0..1, so 5 becomes 1 and -1 becomes 0. A port of 0 or none is answered with the real one,
  // while a delay of -3 is kept as it is.
  const Case cases[] = {
      {R"({"error_rate": 5})", 200,
       R"({"modbus_port":)" + port +
           R"(,"delay_ms":0,"error_rate":1})"
           "\n"},
      {R"({"modbus_port": 0, "delay_ms": 100})", 200,
       R"({"modbus_port":)" + port +
           R"(,"delay_ms":100,"error_rate":0})"
           "\n"},
      {R"({"modbus_port": 1502, "delay_ms": -3, "error_rate": -1})", 200,
       R"({"modbus_port":1502,"delay_ms":-3,"error_rate":0})"
       "\n"},
      {R"({"delay_ms": "slow"})", 400, "{\"error\":\"invalid json\"}\n"},
      {"not json", 400, "{\"error\":\"invalid json\"}\n"},
  };
  for (const auto& tc : cases) {
    auto r = sim.Do("POST", "/api/settings", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    EXPECT_EQ(r.body, tc.answer) << tc.body;
  }
  // The port setting is informational: the listener stays where it was.
  Modbus m(sim.ModbusPort());
  EXPECT_EQ(m.Read(0, 1), (std::vector<uint16_t>{0}));
  // This member reports the port actually in use, even though the settings now say 1502.
  EXPECT_EQ(sim.GetJson("/api/state")["modbus_port"], sim.ModbusPort());
}

TEST(PanelsimE2E, InjectedErrorsAndDelaysReachTheModbusClient) {
  Sim sim;
  Modbus m(sim.ModbusPort());
  // The random draw is below 1, so at a rate of 1 every request fails and the test does not depend
  // on chance.
  ASSERT_EQ(sim.Do("POST", "/api/settings", R"({"error_rate": 1})").status, 200);
  for (int i = 0; i < 5; ++i) {
    // Write returns an empty string on success and the error text otherwise. EMBXSFAIL is
    // libmodbus's code for the server device failure exception.
    EXPECT_EQ(m.Write(0, 1), modbus_strerror(EMBXSFAIL));
    std::vector<uint16_t> v(1);
    // Reads through the raw libmodbus handle to check the call's own result, -1, along with the
    // error number.
    EXPECT_EQ(modbus_read_registers(m.Raw(), 0, 1, v.data()), -1);
    EXPECT_EQ(m.LastErrno(), EMBXSFAIL);
  }
  // A request refused at admission never reaches the registers, so the five failed writes left no
  // log entry.
  EXPECT_EQ(sim.GetJson("/api/log").size(), 0u);

  // error_rate is left out and so falls back to 0; without that the writes below would still fail.
  ASSERT_EQ(sim.Do("POST", "/api/settings", R"({"delay_ms": 500})").status, 200);
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.Write(60000, 3), "");
    // Only the lower bound is checked, as a busy machine may take longer. The steady clock keeps
    // the measurement free of system time changes.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  }
}

TEST(PanelsimE2E, RoutesAnswerAsDocumented) {
  Sim sim;
  // The redirect itself is the answer here; it is not followed.
  auto root = sim.Do("GET", "/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.headers.Get("Location"), "/ui");
  auto ui = sim.Do("GET", "/ui");
  EXPECT_EQ(ui.status, 200);
  EXPECT_EQ(ui.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(ui.body.find("<title>panelsim"), std::string::npos);
  EXPECT_NE(ui.body.find("Дисплей"), std::string::npos);
  // A known path with the wrong method gives 405, an unknown path 404.
  EXPECT_EQ(sim.Do("POST", "/api/state").status, 405);
  EXPECT_EQ(sim.Do("GET", "/api/reset").status, 405);
  EXPECT_EQ(sim.Do("DELETE", "/api/settings").status, 405);
  EXPECT_EQ(sim.Do("GET", "/api/nothing").status, 404);
  // An empty log is an empty JSON array, not null.
  EXPECT_EQ(sim.Do("GET", "/api/log").body, "[]\n");
}

TEST(PanelsimE2E, StopsCleanlyOnSigterm) {
  Sim sim;
  Modbus m(sim.ModbusPort());
  ASSERT_EQ(m.Write(0, 0x4142), "");
  mb::Peer stalled(sim.ModbusPort());
  // Three bytes leave a frame unfinished, so the program has to stop while one connection is
  // waiting for the rest of a header.
  ASSERT_TRUE(stalled.Send({0, 1, 0}));
  testsupport::WsClient ws;
  ASSERT_TRUE(ws.Connect(sim.HttpPort(), "/ws"));
  // Receiving the first frame proves that the socket is being served before the signal is sent.
  ASSERT_TRUE(ws.Receive().has_value());
  sim.Proc().Signal(SIGTERM);
  // Exit code 0 needs both servers to end without an error. Waiting first also means the output
  // read below is complete.
  EXPECT_EQ(sim.Proc().Wait(), 0) << sim.Proc().Output();
  EXPECT_TRUE(ws.WaitClosed());
  // Five seconds is less than the ten-second limit for an unfinished frame, so the shutdown has to
  // close this connection.
  EXPECT_TRUE(stalled.ClosedWithin(5s));
  auto out = sim.Proc().Output();
  EXPECT_NE(out.find("INFO panelsim http_port="), std::string::npos) << out;
  EXPECT_NE(out.find("modbus server started"), std::string::npos) << out;
  EXPECT_NE(out.find("http server starting"), std::string::npos) << out;
  EXPECT_NE(out.find("modbus client connected"), std::string::npos) << out;
  EXPECT_NE(out.find("shutdown complete"), std::string::npos) << out;
}

TEST(PanelsimE2E, BusyPortsAndBadFlagsEndTheProgram) {
  // Stays running to the end of the test and so holds both of its ports.
  Sim first;
  {
    testsupport::Process p(testsupport::BinaryPath("panelsim"),
                           {"-http-host", "127.0.0.1", "-modbus-host", "127.0.0.1", "-modbus-port",
                            std::to_string(first.ModbusPort()), "-http-port",
                            std::to_string(testsupport::FreePort())});
    EXPECT_EQ(p.Wait(), 1) << p.Output();
    EXPECT_NE(p.Output().find("modbus server error"), std::string::npos) << p.Output();
    EXPECT_NE(p.Output().find("modbus listen 127.0.0.1:" + std::to_string(first.ModbusPort())),
              std::string::npos)
        << p.Output();
  }
  {
    // Here the Modbus port is free and its thread is already serving when HTTP fails. The program
    // can only exit if main cancels and joins that thread, otherwise Wait would not return.
    testsupport::Process p(
        testsupport::BinaryPath("panelsim"),
        {"-http-host", "127.0.0.1", "-modbus-host", "127.0.0.1", "-modbus-port",
         std::to_string(testsupport::FreePort()), "-http-port", std::to_string(first.HttpPort())});
    EXPECT_EQ(p.Wait(), 1) << p.Output();
    EXPECT_NE(p.Output().find("http server error"), std::string::npos) << p.Output();
  }
  {
    testsupport::Process p(testsupport::BinaryPath("panelsim"), {"-no-such-flag"});
    // Bad flags have their own exit code, 2, and the output lists the flags with their help texts.
    EXPECT_EQ(p.Wait(), 2) << p.Output();
    EXPECT_NE(p.Output().find("-modbus-port"), std::string::npos) << p.Output();
    EXPECT_NE(p.Output().find("HTTP UI port"), std::string::npos) << p.Output();
  }
}

TEST(PanelsimE2E, PortsOutsideTheRangeEndTheProgram) {
  struct Case {
    std::string modbus_port, http_port, want;
  };
  const std::string free_modbus = std::to_string(testsupport::FreePort());
  const std::string free_http = std::to_string(testsupport::FreePort());
  // The large numbers would turn into usable ports if they were cut short: 65536 is 0 in 16 bits,
  // 70000 is 4464, and 4294967297 is 1 in 32 bits. Each row has one bad port and one free one, so
  // the error must name the right server.
  const Case cases[] = {
      {"70000", free_http, "modbus server error"},
      {"-1", free_http, "modbus server error"},
      {"65536", free_http, "modbus server error"},
      {"4294967297", free_http, "modbus server error"},
      {free_modbus, "70000", "http server error"},
      {free_modbus, "-1", "http server error"},
      {free_modbus, "4294967296", "http server error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("-modbus-port " + c.modbus_port + " -http-port " + c.http_port);
    // The "=" form keeps each value in the same argument as its flag, which matters for -1.
    testsupport::Process p(testsupport::BinaryPath("panelsim"),
                           {"-modbus-host=127.0.0.1", "-http-host=127.0.0.1",
                            "-modbus-port=" + c.modbus_port, "-http-port=" + c.http_port});
    EXPECT_EQ(p.Wait(), 1) << p.Output();
    EXPECT_NE(p.Output().find("ERROR " + c.want), std::string::npos) << p.Output();
    EXPECT_NE(p.Output().find("invalid port"), std::string::npos) << p.Output();
  }
}

TEST(PanelsimE2E, EveryFailedUpgradeIsRefusedAndLogged) {
  Sim sim;
  // Every refusal is logged once, whether the router or the handshake
  // turned it down; the log line may follow the answer.
  auto failures = [&] {
    return testsupport::Occurrences(sim.Proc().Output(), "ERROR ws upgrade failed error=");
  };
  size_t want = 0;
  for (const auto& c : testsupport::BadHandshakes("/ws")) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::Fetch(sim.HttpPort(), c.request);
    ASSERT_TRUE(r);
    // The handshakes fail for different reasons, so any status from 400 up is accepted.
    EXPECT_GE(r->status, 400);
    ++want;
    // Waits for this case's line before the next request, so a missing entry is reported under the
    // right name.
    EXPECT_TRUE(WaitUntil([&] { return failures() >= want; })) << sim.Proc().Output();
  }
  // A proper handshake still works and logs nothing.
  testsupport::WsClient ws;
  ASSERT_TRUE(ws.Connect(sim.HttpPort(), "/ws")) << ws.LastError();
  ASSERT_TRUE(ws.Receive().has_value());
  // The loop accepts more lines than cases; this exact comparison catches a refusal logged twice,
  // as well as an entry for the good handshake.
  EXPECT_EQ(failures(), want);
}

}  // namespace
}  // namespace panelsim::testing
