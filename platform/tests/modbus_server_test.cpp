// The Modbus server core fed raw frames over real loopback sockets: every
// malformed, oversized, foreign or stalled frame gets the protocol's
// exception or a closed connection, never a crash, a stuck neighbour or a
// changed register.

#include "platform/modbus_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/modbus_client.hpp"
#include "tests/support/modbus_peer.hpp"

namespace pm = platform::modbus;
using namespace std::chrono_literals;
using namespace testsupport::modbus;

namespace {

// A device of 1000 registers; some unit identifiers trigger admission rules.
class TableDevice : public pm::Device {
 public:
  // Admit acts on four of these units; kFaultyUnit is admitted normally and fails later, inside
  // the read.
  static constexpr uint8_t kSilentUnit = 99, kBusyUnit = 98, kSlowUnit = 97, kFaultyUnit = 96,
                           kSlowerUnit = 95;
  // Serves as both limits in the delay test: a quick answer must beat it, and the slow answer must
  // not come sooner.
  static constexpr auto kSlowerDelay = 3s;

  // The unit identifiers differ, so at most one rule applies to a request. Any other unit gets the
  // default Admission, which lets the request through.
  pm::Admission Admit(const pm::RequestInfo& req) override {
    pm::Admission a;
    if (req.unit == kSilentUnit) a.silent = true;
    if (req.unit == kBusyUnit) a.exception = pm::Exception::kServerDeviceBusy;
    if (req.unit == kSlowUnit) a.delay = 300ms;
    if (req.unit == kSlowerUnit) a.delay = kSlowerDelay;
    return a;
  }
  std::expected<std::vector<uint16_t>, pm::Exception> ReadHoldingRegisters(
      const pm::RequestInfo& req, uint16_t addr, uint16_t count) override {
    // Throws instead of returning an exception code, to exercise what the server does when a
    // device call fails unexpectedly.
    if (req.unit == kFaultyUnit) throw std::runtime_error("device on fire");
    // The end is exclusive: address 998 with count 2 ends at 1000 and passes, address 999 with
    // count 2 ends at 1001 and is refused.
    if (size_t(addr) + count > 1000) return std::unexpected(pm::Exception::kIllegalDataAddress);
    std::lock_guard lock(mu_);
    std::vector<uint16_t> out;
    // Indexing the map inserts a zero for a register never written. Unset registers therefore read
    // as 0, and even a read changes the map and needs the lock.
    for (uint16_t i = 0; i < count; ++i) out.push_back(regs_[uint16_t(addr + i)]);
    return out;
  }
  std::expected<void, pm::Exception> WriteMultipleRegisters(const pm::RequestInfo&, uint16_t addr,
                                                            std::span<const uint16_t> v) override {
    // Checked before the first register is touched, so a refused write leaves nothing half done.
    if (size_t(addr) + v.size() > 1000) return std::unexpected(pm::Exception::kIllegalDataAddress);
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < v.size(); ++i) regs_[uint16_t(addr + i)] = v[i];
    // Counts registers, not requests: one write of three registers adds 3.
    writes_ += v.size();
    writers_.insert(std::this_thread::get_id());
    return {};
  }
  // Writers counts the threads that have served writes.
  size_t Writers() {
    std::lock_guard lock(mu_);
    return writers_.size();
  }
  size_t Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Takes the lock because the lookup may insert, while server threads use the same map.
  uint16_t Reg(uint16_t a) {
    std::lock_guard lock(mu_);
    return regs_[a];
  }

 private:
  // Guards the registers and both write statistics, which server threads update while the test
  // thread reads them.
  std::mutex mu_;
  std::map<uint16_t, uint16_t> regs_;
  size_t writes_ = 0;
  std::set<std::thread::id> writers_;
};

// Runs a server on a free loopback port for the life of the fixture.
class Running {
 public:
  // Listening finishes before the serving thread starts, so the port is known and peers can
  // connect as soon as the constructor returns. Port 0 lets the system pick a free one. If
  // listening fails, the throw comes while there is no thread to join yet.
  explicit Running(pm::ServerOptions o = {}, const std::string& host = "127.0.0.1")
      : device_(std::make_shared<TableDevice>()), server_(device_, o) {
    auto r = server_.Listen(host, 0);
    if (!r) throw std::runtime_error(r.error().Message());
    thread_ = std::thread([this] { result_ = server_.Serve(ctx_); });
  }
  ~Running() { Stop(); }
  // Tests may call this themselves and the destructor calls it again; the joinable check keeps the
  // second call from joining a finished thread.
  void Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return server_.Port(); }
  TableDevice& Device() { return *device_; }
  pm::Server& Server() { return server_; }
  // Read this only after Stop: the serving thread writes the result when Serve returns, and the
  // join is what makes reading it free of a race.
  const platform::Expected<void>& Result() const { return result_; }

 private:
  platform::Context ctx_ = platform::Context::Background();
  std::shared_ptr<TableDevice> device_;
  pm::Server server_;
  // Started in the constructor's body, when all members exist, and joined by Stop before any of
  // them is destroyed.
  std::thread thread_;
  platform::Expected<void> result_;
};

struct FrameCase {
  const char* name;
  Bytes request;
  std::optional<Bytes> answer;  // nullopt: the connection must be closed
};

// Opens a new connection for each case, so one that gets closed does not affect the next. The
// device is shared, however, so registers written by one case are seen by the later ones and the
// order of a table can matter.
void RunTable(Running& srv, const std::vector<FrameCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t writes = srv.Device().Writes();
    Peer p(srv.Port());
    p.Send(tc.request);
    if (tc.answer) {
      auto got = p.Answer();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *tc.answer);
      // Refused writes change nothing; the connection stays usable.
      if ((*tc.answer)[7] & 0x80) {
        // Byte 7 is the function code, right after the seven-byte header. Its high bit marks an
        // exception: a refused function 16 comes back as 0x90.
        EXPECT_EQ(srv.Device().Writes(), writes);
      }
      // A plain read on the same connection shows that the server found the correct start of the
      // next frame after the case before it.
      p.Send(Frame(7, 1, ReadPdu(0, 1)));
      ASSERT_TRUE(p.Answer().has_value());
    } else {
      EXPECT_TRUE(p.ClosedWithin(5s));
      EXPECT_EQ(srv.Device().Writes(), writes);
    }
  }
}

// With a sound header the server knows where the next frame starts, so bad content only earns an
// exception. A wrong protocol identifier or an impossible length leaves no reliable start for the
// next frame, and the connection is closed.
TEST(ModbusServer, StrictFramesGetExceptionsOrAClosedConnection) {
  Running srv;
  // Exc takes the transaction, unit, function and exception code. The fourth argument of Frame
  // overrides the length field, with -1 keeping the real length, and the fifth sets the protocol
  // identifier.
  const std::vector<FrameCase> cases = {
      {"read two", Frame(1, 247, ReadPdu(10, 2)), Frame(1, 247, {3, 4, 0, 0, 0, 0})},
      {"read quantity 0", Frame(2, 1, ReadPdu(0, 0)), Exc(2, 1, 3, 3)},
      {"read quantity 126", Frame(3, 1, ReadPdu(0, 126)), Exc(3, 1, 3, 3)},
      {"read quantity 125", Frame(4, 1, ReadPdu(0, 125)),
       [] {
         // 125 registers take 250 data bytes, which with the function and count bytes makes a PDU
         // of 252. One more register would need 254, over the protocol's limit of 253.
         Bytes pdu = {3, 250};
         pdu.resize(252, 0);
         return Frame(4, 1, pdu);
       }()},
      {"read pdu short", Frame(5, 1, {3, 0, 0, 0}), Exc(5, 1, 3, 3)},
      {"read pdu with a trailing byte", Frame(6, 1, {3, 0, 0, 0, 1, 9}), Exc(6, 1, 3, 3)},
      {"read past the device", Frame(7, 1, ReadPdu(999, 2)), Exc(7, 1, 3, 2)},
      {"write byte count 4 for quantity 1", Frame(8, 1, WritePdu(0, {1, 2}, 1, 4)),
       Exc(8, 1, 16, 3)},
      {"write byte count 2 for quantity 2", Frame(9, 1, WritePdu(0, {1}, 2, 2)), Exc(9, 1, 16, 3)},
      {"write fewer bytes than counted", Frame(10, 1, WritePdu(0, {1}, 2, 4)), Exc(10, 1, 16, 3)},
      {"write quantity 0", Frame(11, 1, WritePdu(0, {}, 0, 0)), Exc(11, 1, 16, 3)},
      {"write quantity 124", Frame(12, 1, WritePdu(0, {1}, 124, 248)), Exc(12, 1, 16, 3)},
      {"write pdu short", Frame(13, 1, {16, 0, 0, 0, 1}), Exc(13, 1, 16, 3)},
      {"write with trailing bytes",
       Frame(14, 1,
             [] {
               // The write itself is valid; only the extra byte at the end makes it wrong.
               auto p = WritePdu(0, {1});
               p.push_back(0);
               return p;
             }()),
       Exc(14, 1, 16, 3)},
      {"write past the device", Frame(15, 1, WritePdu(999, {1, 2})), Exc(15, 1, 16, 2)},
      {"write single register", Frame(16, 1, {6, 0, 0, 0, 1}), Exc(16, 1, 6, 1)},
      {"function 0x2B", Frame(17, 1, {0x2B, 0x0E, 1, 0}), Exc(17, 1, 0x2B, 1)},
      {"write three", Frame(18, 5, WritePdu(20, {0x4142, 0x4300, 7})),
       Frame(18, 5, {16, 0, 20, 0, 3})},
      {"protocol identifier 1", Frame(19, 1, ReadPdu(0, 1), -1, 1), std::nullopt},
      {"length 0", Frame(20, 1, {}, 0), std::nullopt},
      {"length 1", Frame(21, 1, {}, 1), std::nullopt},
      {"length 255", Frame(22, 1, ReadPdu(0, 1), 255), std::nullopt},
      {"length 65535", Frame(23, 1, ReadPdu(0, 1), 65535), std::nullopt},
  };
  RunTable(srv, cases);
  // The three-register write started at 20, so its first and last values sit at 20 and 22.
  EXPECT_EQ(srv.Device().Reg(20), 0x4142);
  EXPECT_EQ(srv.Device().Reg(22), 7);
}

TEST(ModbusServer, LenientFramesFollowTheDisplayRules) {
  pm::ServerOptions o;
  o.check_protocol_id = false;
  o.skip_short_frames = true;
  // Just fits a write of 127 registers: one unit byte, six bytes of function, address, quantity
  // and byte count, and 254 bytes of data make 261. The last case announces 262 and is cut off.
  o.max_length = 261;
  o.min_write_quantity = 0;
  o.max_write_quantity = 127;
  o.exact_pdu_length = false;
  // Unit 0 is now a unit like any other and gets an answer.
  o.broadcast_unit0 = false;
  Running srv(o);
  // Both bytes of each value are 1, which is why later reads of register 100 expect the data bytes
  // 1, 1.
  std::vector<uint16_t> many(127, 0x0101);
  const std::vector<FrameCase> cases = {
      {"length 0 is skipped",
       [] {
         // The short frame and a valid read go out together. The first answer must carry
         // transaction 2, so the short frame got none and did not shift the stream.
         auto f = Frame(1, 1, {}, 0);
         auto g = Frame(2, 1, ReadPdu(0, 1));
         f.insert(f.end(), g.begin(), g.end());
         return f;
       }(),
       Frame(2, 1, {3, 2, 0, 0})},
      {"length 1 is skipped",
       [] {
         auto f = Frame(1, 1, {}, 1);
         auto g = Frame(3, 1, ReadPdu(0, 1));
         f.insert(f.end(), g.begin(), g.end());
         return f;
       }(),
       Frame(3, 1, {3, 2, 0, 0})},
      {"foreign protocol answered with 0", Frame(4, 1, ReadPdu(0, 1), -1, 9),
       Frame(4, 1, {3, 2, 0, 0})},
      {"write quantity 0", Frame(5, 1, WritePdu(3, {}, 0, 0)), Frame(5, 1, {16, 0, 3, 0, 0})},
      {"write quantity 127", Frame(6, 1, WritePdu(100, many)), Frame(6, 1, {16, 0, 100, 0, 127})},
      {"read with a trailing byte", Frame(7, 1, {3, 0, 100, 0, 1, 0xFF}),
       Frame(7, 1, {3, 2, 1, 1})},
      {"read quantity 126", Frame(8, 1, ReadPdu(0, 126)), Exc(8, 1, 3, 3)},
      {"unit 0 answered", Frame(9, 0, ReadPdu(100, 1)), Frame(9, 0, {3, 2, 1, 1})},
      {"length 262", Frame(10, 1, ReadPdu(0, 1), 262), std::nullopt},
  };
  // The write of 127 registers at address 100 has to come before the cases that read register 100.
  RunTable(srv, cases);
  // The quantity 0 write succeeds but adds nothing, so only the 127 registers count.
  EXPECT_EQ(srv.Device().Writes(), 127u);
}

TEST(ModbusServer, BroadcastWritesAreServedSilently) {
  Running srv;
  Peer p(srv.Port());
  // The broadcast and the read travel in one burst. An answer to the broadcast would arrive first,
  // as transaction 1, and the values 9 and 8 in the read prove the silent write took effect.
  auto frames = Frame(1, 0, WritePdu(40, {9, 8}));
  auto read = Frame(2, 1, ReadPdu(40, 2));
  frames.insert(frames.end(), read.begin(), read.end());
  p.Send(frames);
  auto got = p.Answer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Frame(2, 1, {3, 4, 0, 9, 0, 8}));  // the next answer is the read's
}

// A device reached at an IPv6 literal: the client connects to it as it
// does to an IPv4 one.
TEST(ModbusServer, ClientReachesADeviceAtAnIPv6Address) {
  // Needs an IPv6 loopback: if the address cannot be bound, the fixture throws and the test fails.
  Running srv({}, "::1");
  pm::ClientOptions o;
  o.host = "::1";
  o.port = srv.Port();
  pm::Client c(o);
  const std::vector<uint16_t> values{7, 6};
  ASSERT_TRUE(c.WriteMultipleRegisters(1, 40, values).has_value());
  auto got = c.ReadHoldingRegisters(1, 40, 2);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<uint16_t>{7, 6}));
}

TEST(ModbusServer, BackToBackRequestsAreAnsweredInOrder) {
  Running srv;
  Peer p(srv.Port());
  Bytes all;
  // Odd transactions write their own number to the register of that number, and the even one after
  // reads it back. Transaction 4 reads register 3 and must see 3, which holds only if the requests
  // are served in order.
  for (uint16_t t = 1; t <= 20; ++t) {
    auto f = t % 2 ? Frame(t, 1, WritePdu(t, {t})) : Frame(t, 1, ReadPdu(uint16_t(t - 1), 1));
    all.insert(all.end(), f.begin(), f.end());
  }
  // Split the burst at an awkward place: mid-header of a later frame.
  Bytes head(all.begin(), all.begin() + 40), tail(all.begin() + 40, all.end());
  // A write frame takes 15 bytes and a read frame 12, so the third frame covers bytes 27 to 41.
  // The first 40 bytes stop just short of its two data bytes.
  p.Send(head);
  // The pause gives the server time to receive the incomplete frame on its own before the rest
  // arrives.
  std::this_thread::sleep_for(20ms);
  p.Send(tail);
  for (uint16_t t = 1; t <= 20; ++t) {
    auto got = p.Answer();
    ASSERT_TRUE(got.has_value());
    Bytes want =
        t % 2 ? Frame(t, 1, {16, 0, uint8_t(t), 0, 1}) : Frame(t, 1, {3, 2, 0, uint8_t(t - 1)});
    EXPECT_EQ(*got, want);
  }
}

TEST(ModbusServer, ConnectionsOnSeveralIoThreadsKeepTheirOwnOrder) {
  pm::ServerOptions o;
  o.io_threads = 3;
  Running srv(o);
  // Each peer owns ten registers and sends its whole burst at once: every
  // read must see the peer's own write just before it, whatever the others
  // do on other threads meanwhile.
  constexpr int kPeers = 6, kRounds = 40;
  std::vector<std::thread> peers;
  std::atomic<int> wrong{0};
  for (int n = 0; n < kPeers; ++n) {
    peers.emplace_back([&, n] {
      Peer p(srv.Port());
      Bytes all;
      for (int r = 0; r < kRounds; ++r) {
        // Peer n uses registers 10n to 10n + 9, so no two peers share one.
        auto addr = uint16_t(10 * n + r % 10);
        // Values are unique across peers and rounds: peer 2 in round 7 writes 2007. A value from
        // another connection or an earlier round would be noticed.
        auto value = uint16_t(1000 * n + r);
        auto w = Frame(uint16_t(2 * r), 1, WritePdu(addr, {value}));
        auto q = Frame(uint16_t(2 * r + 1), 1, ReadPdu(addr, 1));
        all.insert(all.end(), w.begin(), w.end());
        all.insert(all.end(), q.begin(), q.end());
      }
      p.Send(all);
      for (int r = 0; r < kRounds; ++r) {
        auto addr = uint16_t(10 * n + r % 10);
        auto value = uint16_t(1000 * n + r);
        // The highest address is 59, so the high address byte in the answer is 0.
        if (p.Answer() != Frame(uint16_t(2 * r), 1, {16, 0, uint8_t(addr), 0, 1})) ++wrong;
        if (p.Answer() !=
            Frame(uint16_t(2 * r + 1), 1, {3, 2, uint8_t(value >> 8), uint8_t(value)}))
          ++wrong;
      }
    });
  }
  for (auto& t : peers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(srv.Device().Writes(), size_t(kPeers * kRounds));
  // Accepted connections are dealt out to the workers in turn.
  EXPECT_EQ(srv.Device().Writers(), 3u);
  srv.Stop();
  EXPECT_TRUE(srv.Result().has_value());
  EXPECT_EQ(srv.Server().Connections(), 0u);
}

TEST(ModbusServer, AdmissionDelaysSilencesOrRefuses) {
  Running srv;
  {
    Peer p(srv.Port());
    p.Send(Frame(1, TableDevice::kBusyUnit, WritePdu(0, {1})));
    EXPECT_EQ(p.Answer(), Exc(1, TableDevice::kBusyUnit, 16, 6));
    // Function 0x11 would otherwise be refused with exception 1; getting 6 shows that Admit
    // decides before the function is looked at.
    p.Send(Frame(2, TableDevice::kBusyUnit, {0x11}));  // exceptions win over decoding
    EXPECT_EQ(p.Answer(), Exc(2, TableDevice::kBusyUnit, 0x11, 6));
    EXPECT_EQ(srv.Device().Writes(), 0u);
  }
  {
    Peer p(srv.Port());
    p.Send(Frame(3, TableDevice::kSilentUnit, ReadPdu(0, 1)));
    bool silent = false;
    // A missing answer could also mean a closed connection. The flag, and the read that follows on
    // the same peer, rule that out.
    EXPECT_FALSE(p.Answer(500ms, &silent).has_value());
    EXPECT_TRUE(silent);
    p.Send(Frame(4, 1, ReadPdu(0, 1)));
    EXPECT_EQ(p.Answer(), Frame(4, 1, {3, 2, 0, 0}));
  }
  {
    Peer slow(srv.Port()), quick(srv.Port());
    // Taken before the slow request is sent, so the measured time covers the whole delay. A loaded
    // machine can only lengthen it, which keeps the lower bound at the end reliable.
    auto start = std::chrono::steady_clock::now();
    slow.Send(Frame(5, TableDevice::kSlowerUnit, ReadPdu(0, 1)));
    // The delay of one connection holds up no other: the quick answer comes
    // while the slow one is still being held back.
    quick.Send(Frame(6, 1, ReadPdu(0, 1)));
    EXPECT_EQ(quick.Answer(), Frame(6, 1, {3, 2, 0, 0}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, TableDevice::kSlowerDelay);
    EXPECT_EQ(slow.Answer(5s), Frame(5, TableDevice::kSlowerUnit, {3, 2, 0, 0}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, TableDevice::kSlowerDelay);
  }
}

TEST(ModbusServer, StalledOrVanishingPeersDoNotDisturbOthers) {
  pm::ServerOptions o;
  // Limits how long a started frame may remain incomplete. The 400ms wait further down is longer
  // on purpose, to show that connections between frames are not subject to it.
  o.frame_timeout = 300ms;
  Running srv(o);
  Peer stalled(srv.Port()), vanishing(srv.Port()), idle(srv.Port()), good(srv.Port());
  auto frame = Frame(1, 1, WritePdu(0, {0xBEEF}));
  stalled.Send(Bytes(frame.begin(), frame.begin() + 9));  // header and two PDU bytes
  // Five bytes do not even complete the header, and then the peer disappears.
  vanishing.Send(Bytes(frame.begin(), frame.begin() + 5));
  vanishing.Close();
  for (int i = 0; i < 5; ++i) {
    // Register 0 must keep reading 0: the stalled peer's write of 0xBEEF was never complete.
    good.Send(Frame(uint16_t(i), 1, ReadPdu(0, 1)));
    EXPECT_EQ(good.Answer(), Frame(uint16_t(i), 1, {3, 2, 0, 0}));
  }
  EXPECT_TRUE(stalled.ClosedWithin(5s));
  EXPECT_EQ(srv.Device().Writes(), 0u);
  // Between frames there is no limit: the idle peer and the good one stay.
  std::this_thread::sleep_for(400ms);
  idle.Send(Frame(9, 1, ReadPdu(0, 1)));
  EXPECT_EQ(idle.Answer(), Frame(9, 1, {3, 2, 0, 0}));
  // The server notices closed peers in its own time, so this polls for up to five seconds until
  // only the idle and the good connection are left.
  for (int i = 0; i < 250 && srv.Server().Connections() > 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv.Server().Connections(), 2u);
}

TEST(ModbusServer, AFaultyDeviceCallClosesOnlyThatConnection) {
  Running srv;
  Peer bad(srv.Port()), good(srv.Port());
  // The device throws inside the read. The server must contain that, close this connection without
  // an answer, and keep serving the one opened beside it.
  bad.Send(Frame(1, TableDevice::kFaultyUnit, ReadPdu(0, 1)));
  EXPECT_TRUE(bad.ClosedWithin(5s));
  good.Send(Frame(2, 1, ReadPdu(0, 1)));
  EXPECT_EQ(good.Answer(), Frame(2, 1, {3, 2, 0, 0}));
}

TEST(ModbusServer, ConnectionsBeyondTheLimitAreClosed) {
  pm::ServerOptions o;
  o.max_connections = 2;
  Running srv(o);
  Peer a(srv.Port()), b(srv.Port());
  // A full exchange on both peers makes sure the server has taken them in before the third
  // connects; a finished connect alone would not prove that.
  a.Send(Frame(1, 1, ReadPdu(0, 1)));
  ASSERT_TRUE(a.Answer().has_value());
  b.Send(Frame(1, 1, ReadPdu(0, 1)));
  ASSERT_TRUE(b.Answer().has_value());
  Peer c(srv.Port());
  // The connect itself succeeds, since the system completes it before the server accepts; the
  // limit shows as a close afterwards.
  EXPECT_TRUE(c.ClosedWithin(5s));
  a.Close();
  // Once a slot is free a new connection is served.
  for (int i = 0; i < 100 && srv.Server().Connections() > 1; ++i) std::this_thread::sleep_for(20ms);
  Peer d(srv.Port());
  d.Send(Frame(2, 1, ReadPdu(0, 1)));
  EXPECT_TRUE(d.Answer().has_value());
}

// Stops the server while one peer is idle, one has sent part of a header and one has a request
// with a delayed answer, so that shutdown meets a connection in each of these states.
TEST(ModbusServer, StopClosesListenerAndEveryConnection) {
  Running srv;
  int port = srv.Port();
  Peer idle(port), stalled(port), slow(port);
  stalled.Send({0, 1, 0});
  slow.Send(Frame(1, TableDevice::kSlowUnit, ReadPdu(0, 1)));
  // Connecting can finish before the server accepts, so the count needs time to reach 3. Stopping
  // earlier could miss some of the connections.
  for (int i = 0; i < 250 && srv.Server().Connections() < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv.Server().Connections(), 3u);
  srv.Stop();
  EXPECT_TRUE(srv.Result().has_value());
  EXPECT_EQ(srv.Server().Connections(), 0u);
  EXPECT_TRUE(idle.ClosedWithin(1s));
  EXPECT_TRUE(stalled.ClosedWithin(1s));
  EXPECT_TRUE(slow.ClosedWithin(1s));
  // The listener is gone, so connecting fails and the constructor throws. The braces matter: with
  // parentheses the statement would declare a variable named port.
  EXPECT_THROW(Peer{port}, std::runtime_error);
}

TEST(ModbusServer, ListenErrorsNameTheAddress) {
  Running srv;
  // Is never served; it only tries to bind the port that the running server still holds.
  pm::Server second(std::make_shared<TableDevice>());
  auto r = second.Listen("127.0.0.1", srv.Port());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(srv.Port()) +
                                     ": bind: Address already in use");
}

// ReadOverIPv6 sends one read request to [::1]:port and returns the answer's
// length, or -1 when the connection fails (-2: no IPv6 loopback here).
ssize_t ReadOverIPv6(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -2;
  // Bounds the receive below, which would otherwise wait without end.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(uint16_t(port));
  a.sin6_addr = in6addr_loopback;
  ssize_t got = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    Bytes req = Frame(1, 1, ReadPdu(0, 1));
    if (::send(fd, req.data(), req.size(), 0) == ssize_t(req.size())) {
      uint8_t buf[64];
      // The buffer is larger than the 11-byte answer, so the call keeps waiting until the time
      // limit or a close and then returns what has come. Surplus bytes would show up as a count
      // above 11 and are turned into a failure.
      got = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
      if (got > 11) got = -1;
    }
  } else if (errno == EADDRNOTAVAIL || errno == ENETUNREACH) {
    // The machine has no usable IPv6 loopback, which says nothing about the server, so the caller
    // skips its check.
    got = -2;
  }
  ::close(fd);
  return got;
}

TEST(ModbusServer, ListensOnNamesAndOnEveryAddress) {
  for (std::string host : {"localhost", ""}) {
    SCOPED_TRACE("host \"" + host + "\"");
    pm::Server server(std::make_shared<TableDevice>());
    // Asserted before the thread starts, because returning from the test with a joinable
    // std::thread would end the whole process.
    ASSERT_TRUE(server.Listen(host, 0).has_value());
    auto ctx = platform::Context::WithCancel(platform::Context::Background());
    std::thread t([&] { EXPECT_TRUE(server.Serve(ctx).has_value()); });
    {
      Peer v4(server.Port());
      v4.Send(Frame(1, 1, ReadPdu(0, 1)));
      EXPECT_EQ(v4.Answer(), Frame(1, 1, {3, 2, 0, 0}));
    }
    // Only the empty host, meaning every address, is also expected to answer over IPv6; for
    // localhost the test checks IPv4 alone.
    if (host.empty()) {
      ssize_t n = ReadOverIPv6(server.Port());
      if (n != -2) {
        // Seven header bytes, the function, the byte count and one register of two bytes make 11.
        EXPECT_EQ(n, 11);  // the whole answer, over IPv6
      }
    }
    // Serve returns once the context is cancelled; without this the join would never finish.
    ctx.Cancel();
    t.join();
  }
}

TEST(ModbusServer, ServesTheLibraryClient) {
  Running srv;
  pm::ClientOptions co;
  co.host = "127.0.0.1";
  co.port = srv.Port();
  pm::Client c(co);
  ASSERT_TRUE(c.WriteMultipleRegisters(247, 0, std::vector<uint16_t>{0x8FE0, 0x4300}).has_value());
  auto got = c.ReadHoldingRegisters(247, 0, 3);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<uint16_t>{0x8FE0, 0x4300, 0}));
  auto bad = c.ReadHoldingRegisters(247, 999, 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "modbus: exception 2 (illegal data address)");
  // A broadcast brings no reply to wait for. The read after it uses the same connection and is
  // served in order, so it already sees the 3.
  ASSERT_TRUE(c.WriteMultipleRegisters(0, 5, std::vector<uint16_t>{3}).has_value());
  EXPECT_EQ(c.ReadHoldingRegisters(1, 5, 1).value()[0], 3);
  // Neither the exception nor the broadcast made the client reconnect.
  EXPECT_EQ(c.Opens(), 1u);
}

}  // namespace
