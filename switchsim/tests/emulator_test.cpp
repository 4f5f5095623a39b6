// The board's state rules, path grammar and settings decoding, without sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/json.hpp"
#include "switchsim/src/api/cgi_path.hpp"
#include "switchsim/src/api/codec.hpp"
#include "switchsim/src/emulator/emulator.hpp"

namespace switchsim {
namespace {

using emulator::Emulator;
using emulator::Settings;

// The values are positional: output count, user, password, delay in ms, error rate. Reordering the
// struct's members would change what every such initialiser here means.
Settings Defaults(int64_t outputs = 8) { return Settings{outputs, "admin", "gravo", 0, 0}; }

// The path must match as a whole: a prefix, a suffix, an extra directory or a capital N is
// refused.
TEST(SwitchPath, Grammar) {
  struct Case {
    const char* path;
    bool ok;
    int64_t index;
    bool on;
  };
  // Numbers too large for int64_t saturate at INT64_MAX instead of failing. The path stays valid,
  // and the emulator turns the index down later as out of range.
  const Case cases[] = {
      {"/protect/rb0n.cgi", true, 0, true},
      {"/protect/rb0f.cgi", true, 0, false},
      {"/protect/rb12n.cgi", true, 12, true},
      {"/protect/rb007f.cgi", true, 7, false},
      {"/protect/rb9223372036854775807n.cgi", true, INT64_MAX, true},
      {"/protect/rb99999999999999999999n.cgi", true, INT64_MAX, true},
      {"/protect/rb1x.cgi", false, 0, false},
      {"/protect/rb-1n.cgi", false, 0, false},
      {"/protect/rbn.cgi", false, 0, false},
      {"/protect/rb1n.cgix", false, 0, false},
      {"/protect/rb1n.cg", false, 0, false},
      {"/protect/rb1N.cgi", false, 0, false},
      {"/protect/rb 1n.cgi", false, 0, false},
      {"/protect/rb1nn.cgi", false, 0, false},
      {"/protect/xrb1n.cgi", false, 0, false},
      {"/protect/a/rb1n.cgi", false, 0, false},
      {"/protect/", false, 0, false},
      {"/rb1n.cgi", false, 0, false},
      {"", false, 0, false},
  };
  for (const auto& c : cases) {
    auto got = api::ParseSwitchPath(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    // A refused path has no parsed value to read, so index and on in those rows are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(got->index, c.index) << c.path;
    EXPECT_EQ(got->on, c.on) << c.path;
  }
}

TEST(Settings, ClampAndDefaults) {
  struct Case {
    Settings in;
    Settings want;
  };
  // Just inside and just outside the limits: 65 outputs become 64, while 64 stays. An empty user
  // or password is replaced on its own, without touching the other. NaN becomes an error rate of
  // 0, and the delay passes through even when negative.
  const Case cases[] = {
      {Settings{0, "", "", 100, 0}, Settings{1, "admin", "gravo", 100, 0}},
      {Settings{-3, "u", "p", -5, -0.5}, Settings{1, "u", "p", -5, 0}},
      {Settings{65, "u", "", 0, 1.5}, Settings{64, "u", "gravo", 0, 1}},
      {Settings{64, "", "p", 10000, 0.25}, Settings{64, "admin", "p", 10000, 0.25}},
      {Settings{12, "x", "y", 0, std::nan("")}, Settings{12, "x", "y", 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(emulator::ClampSettings(c.in), c.want);
}

TEST(Settings, Decode) {
  auto s = api::DecodeSettings(
      R"({"NUM_OUTPUTS":12,"auth_user":"u","Auth_Pass":"p","delay_ms":-7,"error_rate":1,"x":[1]})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, (Settings{12, "u", "p", -7, 1.0}));

  // Decoding does not clamp or fill in defaults. Members that are absent or null keep zero values,
  // so an output count of 0 comes out here and ClampSettings is what raises it to 1.
  auto partial = api::DecodeSettings(R"({"delay_ms":100,"auth_user":null})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (Settings{0, "", "", 100, 0}));

  auto null = api::DecodeSettings("null");
  ASSERT_TRUE(null) << null.error().Message();
  EXPECT_EQ(*null, Settings{});

  // 1e2 is refused for an integer although it equals 100. A number beyond 64 bits is an error
  // here, whereas in a switch path it saturates.
  for (const char* bad :
       {"", "{", "[]", "5", R"({"num_outputs":"8"})", R"({"num_outputs":1.5})",
        R"({"num_outputs":1e2})", R"({"num_outputs":99999999999999999999})",
        R"({"error_rate":"0.5"})", R"({"auth_user":5})", R"({"delay_ms":true})", "{} {}", "{}x"}) {
    EXPECT_FALSE(api::DecodeSettings(bad)) << bad;
  }
}

TEST(Settings, JsonMemberOrder) {
  EXPECT_EQ(platform::json::Dump(api::SettingsJson(Settings{8, "a<b", "c&d", 0, 0.5})),
            R"({"num_outputs":8,"auth_user":"a\u003cb","auth_pass":"c\u0026d","delay_ms":0,)"
            R"("error_rate":0.5})");
}

TEST(Emulator, SwitchLogsAndNotifies) {
  Emulator emu(Defaults());
  std::atomic<int> changes{0};
  emu.SetOnChange([&] { ++changes; });
  auto ctx = platform::Context::Background();

  EXPECT_TRUE(emu.SetOutput(ctx, 3, true, "127.0.0.1:5000"));
  // Index 8 is the first past the end, and INT64_MAX is what the path parser yields for oversized
  // numbers.
  EXPECT_FALSE(emu.SetOutput(ctx, 8, true, "127.0.0.1:5000"));
  EXPECT_FALSE(emu.SetOutput(ctx, -1, true, "127.0.0.1:5000"));
  EXPECT_FALSE(emu.SetOutput(ctx, INT64_MAX, true, "127.0.0.1:5000"));
  // Of the four calls only the successful one notifies; the three refused indexes stay silent.
  EXPECT_EQ(changes.load(), 1);
  EXPECT_TRUE(emu.GetState().at(3));

  auto log = emu.GetLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].output, 3);
  EXPECT_TRUE(log[0].on);
  EXPECT_EQ(log[0].ip, "127.0.0.1:5000");

  emu.Reset();
  // A reset does notify, so listeners learn of the change even though the log gains no entry.
  EXPECT_EQ(changes.load(), 2);
  EXPECT_FALSE(emu.GetState().at(3));
  EXPECT_EQ(emu.GetLog().size(), 1u) << "a reset is not a switch request";
}

TEST(Emulator, LogKeepsNewest200NewestFirst) {
  Emulator emu(Defaults());
  auto ctx = platform::Context::Background();
  // The ip field carries the request number as a tag, so each surviving entry can be traced to its
  // request.
  for (int i = 0; i < 250; ++i)
    ASSERT_TRUE(emu.SetOutput(ctx, i % 8, i % 2 == 0, std::to_string(i)));
  auto log = emu.GetLog();
  ASSERT_EQ(log.size(), 200u);
  for (size_t k = 0; k < log.size(); ++k) {
    // Entry 0 is request 249 on output 1 and entry 199 is request 50 on output 2.
    int req = 249 - static_cast<int>(k);
    EXPECT_EQ(log[k].ip, std::to_string(req));
    EXPECT_EQ(log[k].output, req % 8);
  }
}

TEST(Emulator, OutputCountChangeKeepsStates) {
  Emulator emu(Defaults());
  auto ctx = platform::Context::Background();
  for (int i : {0, 3, 7}) ASSERT_TRUE(emu.SetOutput(ctx, i, true, "a"));

  emu.UpdateSettings(Defaults(12));
  auto st = emu.GetState();
  ASSERT_EQ(st.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(st.at(i), i == 0 || i == 3 || i == 7) << i;

  // Shrinking to 4 drops outputs 4 to 7; output 3 is the last one kept and must still be on.
  emu.UpdateSettings(Defaults(4));
  st = emu.GetState();
  ASSERT_EQ(st.size(), 4u);
  EXPECT_TRUE(st.at(0));
  EXPECT_TRUE(st.at(3));

  // Outputs that were dropped come back switched off.
  emu.UpdateSettings(Defaults(8));
  st = emu.GetState();
  ASSERT_EQ(st.size(), 8u);
  // Output 7 was on before the shrink. Finding it off shows that its state was discarded and not
  // merely hidden.
  EXPECT_FALSE(st.at(7));
}

TEST(Emulator, ErrorRateOneAlwaysFails) {
  Settings s = Defaults();
  // This is the fraction, so 1 means certain failure; the command line would write it as 100.
  s.error_rate = 1;
  Emulator emu(s);
  auto ctx = platform::Context::Background();
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(emu.SetOutput(ctx, 0, true, "a"));
  EXPECT_TRUE(emu.GetLog().empty());
  EXPECT_FALSE(emu.GetState().at(0));
}

TEST(Emulator, DelayIsTakenOutsideTheLockAndEndsWithTheContext) {
  Settings s = Defaults();
  s.delay_ms = 60'000;
  Emulator emu(s);
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  std::atomic<bool> done{false};
  // Starts as true so that the false expected at the end must come from SetOutput. It can be a
  // plain bool because it is read after the join, while done is read as the thread runs and has to
  // be atomic.
  bool result = true;
  std::thread slow([&] {
    result = emu.SetOutput(ctx, 0, true, "a");
    done = true;
  });
  // While the request waits, readers and writers get through.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // If the delay were spent holding the lock, this call and the reset would block for up to a
  // minute, and done would then be true below.
  EXPECT_EQ(emu.GetState().size(), 8u);
  emu.Reset();
  EXPECT_FALSE(done.load());
  // Cancelling cuts the 60-second wait short, which lets the join return. The abandoned switch
  // reports failure and leaves no log entry.
  ctx.Cancel();
  slow.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(emu.GetLog().empty());
}

// The near misses are one character short, one too long and different in case, so a comparison by
// prefix or without regard to case would be caught.
TEST(Emulator, CheckAuth) {
  Emulator emu(Defaults());
  EXPECT_TRUE(emu.CheckAuth("admin", "gravo"));
  EXPECT_FALSE(emu.CheckAuth("admin", "grav"));
  EXPECT_FALSE(emu.CheckAuth("admin", "gravo1"));
  EXPECT_FALSE(emu.CheckAuth("Admin", "gravo"));
  EXPECT_FALSE(emu.CheckAuth("", ""));
}

}  // namespace
}  // namespace switchsim
