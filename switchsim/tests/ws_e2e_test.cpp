// The board's live updates over /ws: the snapshot on connect, a broadcast
// after every change to every client, and a client that stops reading not
// holding up the others.

#include <gtest/gtest.h>

#include <thread>

#include "platform/json.hpp"
#include "switchsim/tests/board.hpp"
#include "tests/support/bad_handshakes.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/ws_client.hpp"

namespace switchsim::testing {
namespace {

using platform::json::Json;
using testsupport::WsClient;

Json Parse(const std::optional<std::string>& text) {
  if (!text) {
    ADD_FAILURE() << "no message";
    return {};
  }
  auto j = platform::json::Parse(*text);
  if (!j) {
    ADD_FAILURE() << j.error().Message() << ": " << *text;
    return {};
  }
  return *j;
}

std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// ReceiveUntil reads messages until one satisfies pred.
template <typename Pred>
Json ReceiveUntil(WsClient& c, Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    auto m = c.Receive(std::chrono::seconds(20));
    if (!m) break;
    Json j = Parse(m);
    if (pred(j)) return j;
  }
  ADD_FAILURE() << "no matching message";
  return {};
}

TEST(LiveUpdates, SnapshotThenBroadcastsToEveryClient) {
  Board b;
  ASSERT_EQ(b.Switch(1, true).status, 200);

  WsClient first, second;
  ASSERT_TRUE(first.Connect(b.Port(), "/ws")) << first.LastError();
  ASSERT_TRUE(second.Connect(b.Port(), "/ws")) << second.LastError();
  for (WsClient* c : {&first, &second}) {
    Json snap = Parse(c->Receive());
    EXPECT_EQ(Keys(snap), (std::vector<std::string>{"outputs", "settings"}));
    EXPECT_EQ(snap["outputs"].size(), 8u);
    EXPECT_EQ(snap["outputs"]["1"], true);
    EXPECT_EQ(snap["settings"]["auth_user"], "admin");
  }

  ASSERT_EQ(b.Switch(4, true).status, 200);
  for (WsClient* c : {&first, &second}) {
    Json msg = Parse(c->Receive());
    EXPECT_EQ(Keys(msg), (std::vector<std::string>{"outputs", "settings", "port"}));
    EXPECT_EQ(msg["outputs"]["4"], true);
    EXPECT_EQ(msg["outputs"]["1"], true);
    EXPECT_EQ(msg["port"], b.Port());
  }

  // Every kind of change is broadcast: settings, reset.
  ASSERT_EQ(b.PostSettings(R"({"num_outputs":3,"delay_ms":5})").status, 200);
  for (WsClient* c : {&first, &second}) {
    Json msg = Parse(c->Receive());
    EXPECT_EQ(msg["outputs"].size(), 3u);
    EXPECT_EQ(msg["settings"]["delay_ms"], 5);
  }
  ASSERT_EQ(b.Request("POST", "/api/reset").status, 200);
  for (WsClient* c : {&first, &second}) {
    Json msg = Parse(c->Receive());
    EXPECT_EQ(msg["outputs"]["1"], false);
  }

  // Refused switch requests change nothing and send nothing.
  ASSERT_EQ(b.Switch(7, true).status, 500);
  EXPECT_FALSE(first.Receive(std::chrono::milliseconds(300)));

  // Messages from the page are read and ignored.
  EXPECT_TRUE(first.Send("hello"));
  first.Close();
  ASSERT_EQ(b.Switch(0, true).status, 200);
  EXPECT_EQ(Parse(second.Receive())["outputs"]["0"], true);
}

TEST(LiveUpdates, ConcurrentChangesEndOnTheLatestState) {
  Board b({"-outputs", "64"});
  WsClient c;
  ASSERT_TRUE(c.Connect(b.Port(), "/ws")) << c.LastError();
  Parse(c.Receive());

  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&b, w] {
      for (int i = w; i < 64; i += 4) EXPECT_EQ(b.Switch(i, true).status, 200);
    });
  }
  for (auto& t : workers) t.join();
  // Whatever the interleaving, once a client has seen every output on, no
  // older snapshot follows. Later messages may repeat the final state: a
  // change whose broadcast runs after a later change reports the newer state.
  auto all_on = [](const Json& j) {
    for (auto& [k, v] : j["outputs"].items()) {
      if (v != true) return false;
    }
    return j["outputs"].size() == 64u;
  };
  ReceiveUntil(c, all_on);
  while (auto m = c.Receive(std::chrono::milliseconds(500))) {
    EXPECT_TRUE(all_on(Parse(m))) << "an older state after the final one: " << *m;
  }
}

TEST(LiveUpdates, ClientThatNeverReadsDoesNotHoldUpOthers) {
  Board b({"-outputs", "64"});
  WsClient stalled;
  WsClient::Options quiet;
  quiet.auto_read = false;
  ASSERT_TRUE(stalled.Connect(b.Port(), "/ws", quiet)) << stalled.LastError();
  WsClient reader;
  ASSERT_TRUE(reader.Connect(b.Port(), "/ws")) << reader.LastError();
  Parse(reader.Receive());

  // Large messages (a long user name rides along in every broadcast) fill
  // the stalled client's socket buffers quickly, then its queue on the server.
  std::string long_user(40 * 1024, 'u');
  ASSERT_EQ(b.PostSettings(R"({"num_outputs":64,"auth_user":")" + long_user + R"("})").status, 200);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&b] {
      for (int i = 0; i < 150; ++i) {
        if (b.Request("POST", "/api/reset").status != 200) {
          ADD_FAILURE() << "reset refused";
          return;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_EQ(b.PostSettings(R"({"num_outputs":64})").status, 200);
  // The reader still gets the live state and the API still answers.
  ASSERT_EQ(b.Request("POST", "/api/reset").status, 200);
  ASSERT_EQ(b.Switch(63, true).status, 200);
  // The reader works through its backlog of large messages first; they are
  // skipped by their long user name without parsing, which under the
  // sanitizers would take longer than the whole burst.
  bool seen = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!seen && std::chrono::steady_clock::now() < until) {
    auto m = reader.Receive(std::chrono::seconds(20));
    if (!m) break;
    if (m->find(long_user) != std::string::npos) continue;
    Json j = Parse(m);
    seen = j["outputs"].size() == 64u;
    for (auto& [k, v] : j["outputs"].items()) seen = seen && v == (k == "63");
  }
  EXPECT_TRUE(seen) << (reader.Closed() ? "the reading client was dropped too"
                                        : "the reading client never saw the final state");
  EXPECT_EQ(b.State()["outputs"]["63"], true);

  // The stalled client was dropped: once the server has closed its end,
  // writing from the client fails.
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) {
    dropped = !stalled.Send("ping", std::chrono::seconds(2));
    if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(dropped) << "the stalled client is still connected";
}

TEST(LiveUpdates, EveryFailedUpgradeIsRefusedAndLogged) {
  Board b;
  // Every refusal is logged once, whether the router or the handshake
  // turned it down; the log line may follow the answer.
  auto failures = [&] {
    return testsupport::Occurrences(b.Proc().Output(), "ERROR ws upgrade failed error=");
  };
  size_t want = 0;
  for (const auto& c : testsupport::BadHandshakes("/ws")) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::Fetch(b.Port(), c.request);
    ASSERT_TRUE(r);
    EXPECT_GE(r->status, 400);
    ++want;
    bool logged = false;
    for (int i = 0; i < 500 && !logged; ++i) {
      logged = failures() >= want;
      if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(logged) << b.Proc().Output();
  }
  // A proper handshake still works and logs nothing.
  WsClient c;
  ASSERT_TRUE(c.Connect(b.Port(), "/ws")) << c.LastError();
  Parse(c.Receive());
  EXPECT_EQ(failures(), want);
}

TEST(LiveUpdates, StopClosesTheSockets) {
  Board b;
  WsClient c;
  ASSERT_TRUE(c.Connect(b.Port(), "/ws")) << c.LastError();
  Parse(c.Receive());
  b.Proc().Signal(SIGTERM);
  EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(10)));
  EXPECT_EQ(b.Proc().Wait(std::chrono::seconds(15)), 0);
}

}  // namespace
}  // namespace switchsim::testing
