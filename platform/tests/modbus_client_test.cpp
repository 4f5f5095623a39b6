// The Modbus client against a scripted device on a real loopback socket: the
// device decides per request whether to answer, when, with what, or to hang
// up, so the client's recovery rules can be watched from the wire.

#include "platform/modbus_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/support.hpp"

namespace pm = platform::modbus;
using namespace std::chrono_literals;

namespace {

struct Frame {
  uint16_t tid = 0;
  uint8_t unit = 0;
  std::vector<uint8_t> pdu;
};

// What the device does with one request.
struct Action {
  std::vector<uint8_t> pdu;  // answer PDU; empty: no answer
  std::chrono::milliseconds delay{0};
  bool hang_up = false;
};

std::vector<uint8_t> Mbap(uint16_t tid, uint8_t unit, const std::vector<uint8_t>& pdu) {
  std::vector<uint8_t> out = {
      uint8_t(tid >> 8),       uint8_t(tid), 0, 0, uint8_t((pdu.size() + 1) >> 8),
      uint8_t(pdu.size() + 1), unit};
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

// ScriptedDevice accepts connections on a free loopback port and serves each
// on its own thread, asking `script` what to do with every frame.
class ScriptedDevice {
 public:
  using Script = std::function<Action(const Frame&)>;
  explicit ScriptedDevice(Script script) : script_(std::move(script)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, 16);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedDevice() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    ::close(lfd_);
    for (auto& t : conns_) t.join();
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }
  // Sent counts the answers written so far; once send returns on loopback
  // the answer is in the client's receive buffer.
  int Sent() const { return sent_; }
  bool WaitSent(int n) const {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (sent_ < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return sent_ >= n;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) < 0 || stop_) return;
      if (!(p.revents & POLLIN)) continue;
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted_;
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  bool ReadFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      int r = ::poll(&pf, 1, 50);
      if (stop_) return false;
      if (r <= 0) continue;
      auto got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= size_t(got);
    }
    return true;
  }
  void Serve(int fd) {
    for (;;) {
      uint8_t h[7];
      if (!ReadFull(fd, h, 7)) break;
      Frame f;
      f.tid = uint16_t(h[0] << 8 | h[1]);
      f.unit = h[6];
      size_t len = size_t(h[4] << 8 | h[5]);
      f.pdu.resize(len - 1);
      if (!ReadFull(fd, f.pdu.data(), f.pdu.size())) break;
      Action a = script_(f);
      if (a.hang_up) break;
      if (a.delay > 0ms) std::this_thread::sleep_for(a.delay);
      if (!a.pdu.empty()) {
        auto out = Mbap(f.tid, f.unit, a.pdu);
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        ++sent_;
      }
    }
    ::close(fd);
  }

  Script script_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> sent_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// A register table that answers functions 3 and 16 and records unit ids.
struct Registers {
  std::mutex mu;
  std::map<uint16_t, uint16_t> regs;
  std::vector<uint8_t> units;

  Action Serve(const Frame& f) {
    std::lock_guard lock(mu);
    units.push_back(f.unit);
    uint16_t addr = uint16_t(f.pdu[1] << 8 | f.pdu[2]);
    uint16_t qty = uint16_t(f.pdu[3] << 8 | f.pdu[4]);
    if (f.pdu[0] == 3) {
      std::vector<uint8_t> out = {3, uint8_t(2 * qty)};
      for (uint16_t i = 0; i < qty; ++i) {
        uint16_t v = regs[uint16_t(addr + i)];
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
      }
      return {out};
    }
    for (uint16_t i = 0; i < qty; ++i)
      regs[uint16_t(addr + i)] = uint16_t(f.pdu[6 + 2 * i] << 8 | f.pdu[7 + 2 * i]);
    return {{16, f.pdu[1], f.pdu[2], f.pdu[3], f.pdu[4]}};
  }
};

pm::ClientOptions Opts(int port, std::chrono::milliseconds timeout = 2s) {
  pm::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.connect_timeout = timeout;
  o.response_timeout = timeout;
  return o;
}

TEST(ModbusClient, WritesAndReadsRegistersWithTheUnitOfEachRequest) {
  Registers regs;
  ScriptedDevice dev([&](const Frame& f) { return regs.Serve(f); });
  pm::Client c(Opts(dev.Port()));
  const std::vector<uint16_t> text = {0x4142, 0x4300, 0xFFFF};
  ASSERT_TRUE(c.WriteMultipleRegisters(247, 7, text).has_value());
  auto got = c.ReadHoldingRegisters(12, 6, 5);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<uint16_t>{0, 0x4142, 0x4300, 0xFFFF, 0}));
  EXPECT_EQ(regs.units, (std::vector<uint8_t>{247, 12}));
  EXPECT_EQ(c.Opens(), 1u);
}

TEST(ModbusClient, ExceptionRepliesNameTheCodeAndKeepTheConnection) {
  struct Case {
    uint8_t code;
    const char* text;
  };
  const Case cases[] = {
      {1, "modbus: exception 1 (illegal function)"},
      {2, "modbus: exception 2 (illegal data address)"},
      {4, "modbus: exception 4 (server device failure)"},
      {11, "modbus: exception 11 (gateway target device failed to respond)"},
  };
  for (const auto& tc : cases) {
    ScriptedDevice dev([&](const Frame& f) -> Action {
      return {{uint8_t(f.pdu[0] | 0x80), tc.code}};
    });
    pm::Client c(Opts(dev.Port()));
    auto r = c.ReadHoldingRegisters(1, 0, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), tc.text);
    EXPECT_EQ(c.LastException(), tc.code);
    auto w = c.WriteMultipleRegisters(1, 0, std::vector<uint16_t>{1});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Message(), tc.text);
    EXPECT_TRUE(c.IsOpen());
    EXPECT_EQ(dev.Accepted(), 1);
  }
}

TEST(ModbusClient, ALateReplyIsNeverTakenForTheNextAnswer) {
  // The first read is answered after the client gave up; the second read is
  // answered at once with a different value. Reusing the socket would hand
  // the late first answer to the second read.
  std::atomic<int> n{0};
  std::atomic<bool> gave_up{false};
  ScriptedDevice dev([&](const Frame&) -> Action {
    int k = n++;
    if (k == 0) {
      while (!gave_up) std::this_thread::sleep_for(1ms);
      return {{3, 2, 0x11, 0x11}};
    }
    return {{3, 2, 0x22, 0x22}};
  });
  auto opts = Opts(dev.Port(), 150ms);
  opts.connect_timeout = 10s;  // only the answer is meant to be late
  pm::Client c(opts);
  auto first = c.ReadHoldingRegisters(1, 0, 1);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "modbus: no reply within 150ms");
  EXPECT_EQ(first.error().Kind(), platform::ErrorKind::kDeadline);
  EXPECT_FALSE(c.IsOpen());
  gave_up = true;
  ASSERT_TRUE(dev.WaitSent(1));  // the late answer has been sent
  // The next exchange (a new connection and its answer) has all the time it
  // needs on a loaded machine.
  c.SetResponseTimeout(10s);
  auto second = c.ReadHoldingRegisters(1, 0, 1);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ((*second)[0], 0x2222);
  EXPECT_EQ(c.Opens(), 2u);
}

TEST(ModbusClient, ReopensAfterTheDeviceHangsUp) {
  std::atomic<int> n{0};
  Registers regs;
  ScriptedDevice dev([&](const Frame& f) -> Action {
    if (n++ == 0) return {.pdu = {}, .delay = 0ms, .hang_up = true};
    return regs.Serve(f);
  });
  pm::Client c(Opts(dev.Port()));
  auto first = c.WriteMultipleRegisters(1, 0, std::vector<uint16_t>{5});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "modbus: connection closed by the device");
  ASSERT_TRUE(c.WriteMultipleRegisters(1, 0, std::vector<uint16_t>{5}).has_value());
  EXPECT_EQ(dev.Accepted(), 2);
}

TEST(ModbusClient, IdleConnectionIsReplacedOnTheNextRequest) {
  Registers regs;
  ScriptedDevice dev([&](const Frame& f) { return regs.Serve(f); });
  auto o = Opts(dev.Port());
  // Long enough that two reads in a row never look idle on a loaded machine.
  o.idle_timeout = 1s;
  pm::Client c(o);
  ASSERT_TRUE(c.ReadHoldingRegisters(1, 0, 1).has_value());
  ASSERT_TRUE(c.ReadHoldingRegisters(1, 0, 1).has_value());
  EXPECT_EQ(c.Opens(), 1u);
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(c.CloseIfIdle());
  EXPECT_FALSE(c.IsOpen());
  ASSERT_TRUE(c.ReadHoldingRegisters(1, 0, 1).has_value());
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(c.ReadHoldingRegisters(1, 0, 1).has_value());  // checks idleness itself
  EXPECT_EQ(c.Opens(), 3u);
  EXPECT_EQ(dev.Accepted(), 3);
}

TEST(ModbusClient, BroadcastIsSentWithoutWaitingForAReply) {
  // A silent device: unit 0 is never answered. With a long time-out, a
  // client that waited would fail; the broadcast must succeed and leave the
  // connection usable.
  Registers regs;
  ScriptedDevice dev([&](const Frame& f) -> Action {
    if (f.unit == 0) {
      regs.Serve(f);
      return {};
    }
    return regs.Serve(f);
  });
  pm::Client c(Opts(dev.Port(), 5s));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.WriteMultipleRegisters(0, 0, std::vector<uint16_t>{0, 0, 7}).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  auto got = c.ReadHoldingRegisters(3, 2, 1);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)[0], 7);
  EXPECT_EQ(c.Opens(), 1u);
  EXPECT_FALSE(c.ReadHoldingRegisters(0, 0, 1).has_value());  // nothing would answer
}

TEST(ModbusClient, AnsweredBroadcastDoesNotShiftLaterAnswers) {
  // Some gateways answer unit 0 anyway; that answer is dropped before the
  // next exchange instead of being read as its reply.
  Registers regs;
  ScriptedDevice dev([&](const Frame& f) -> Action {
    if (f.unit == 0) return {{3, 2, 0xDE, 0xAD}};
    return regs.Serve(f);
  });
  pm::Client c(Opts(dev.Port()));
  ASSERT_TRUE(c.WriteMultipleRegisters(1, 4, std::vector<uint16_t>{0x1234}).has_value());
  ASSERT_TRUE(c.WriteMultipleRegisters(0, 4, std::vector<uint16_t>{0x9999}).has_value());
  ASSERT_TRUE(dev.WaitSent(2));  // the broadcast's answer waits in the client's socket
  auto got = c.ReadHoldingRegisters(1, 4, 1);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)[0], 0x1234);
}

TEST(ModbusClient, ConnectFailuresAndBadQuantitiesAreClearErrors) {
  pm::Client refused(Opts(testsupport::FreePort()));
  auto r = refused.Connect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "connect: Connection refused");
  auto rr = refused.ReadHoldingRegisters(1, 0, 1);
  ASSERT_FALSE(rr.has_value());
  EXPECT_EQ(rr.error().Message(), "connect: Connection refused");

  pm::Client bad(Opts(1));
  EXPECT_EQ(bad.ReadHoldingRegisters(1, 0, 0).error().Message(),
            "modbus: read quantity 0 out of range 1-125");
  EXPECT_EQ(bad.ReadHoldingRegisters(1, 0, 126).error().Message(),
            "modbus: read quantity 126 out of range 1-125");
  EXPECT_EQ(bad.WriteMultipleRegisters(1, 0, std::vector<uint16_t>(124)).error().Message(),
            "modbus: write quantity 124 out of range 1-123");
  EXPECT_EQ(bad.WriteMultipleRegisters(1, 0, {}).error().Message(),
            "modbus: write quantity 0 out of range 1-123");
  EXPECT_EQ(bad.Opens(), 0u);

  pm::ClientOptions unknown = Opts(502);
  unknown.host = testsupport::UnresolvableHost();
  auto u = pm::Client(unknown).Connect();
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(u.error().Message().starts_with("connect: lookup " + unknown.host + ": "))
      << u.error().Message();
}

}  // namespace
