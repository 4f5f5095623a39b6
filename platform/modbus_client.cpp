#include "platform/modbus_client.hpp"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace platform::modbus {

const char* ExceptionName(uint8_t code) {
  switch (code) {
    case 1:
      return "illegal function";
    case 2:
      return "illegal data address";
    case 3:
      return "illegal data value";
    case 4:
      return "server device failure";
    case 5:
      return "acknowledge";
    case 6:
      return "server device busy";
    case 7:
      return "negative acknowledge";
    case 8:
      return "memory parity error";
    case 10:
      return "gateway path unavailable";
    case 11:
      return "gateway target device failed to respond";
  }
  return "unknown exception";
}

struct Client::Ctx {
  modbus_t* m = nullptr;
  ~Ctx() {
    if (m) {
      modbus_close(m);
      modbus_free(m);
    }
  }
};

namespace {

// The library takes a numeric IPv4 address only; names are resolved here.
Expected<std::string> ResolveIPv4(const std::string& host) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  char buf[INET_ADDRSTRLEN] = {};
  auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
  ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
  ::freeaddrinfo(res);
  return std::string(buf);
}

std::string Dur(std::chrono::milliseconds d) { return log::FormatDuration(d); }

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}

Client::~Client() = default;

std::string Client::Address() const { return fmt::format("{}:{}", opts_.host, opts_.port); }

bool Client::IsOpen() const { return ctx_ != nullptr; }

void Client::Close() {
  ctx_.reset();
  stale_reply_possible_ = false;
}

bool Client::CloseIfIdle() {
  if (!ctx_ || opts_.idle_timeout <= std::chrono::milliseconds::zero()) return false;
  if (std::chrono::steady_clock::now() - last_use_ <= opts_.idle_timeout) return false;
  Close();
  return true;
}

void Client::ApplyTimeout(std::chrono::milliseconds d) {
  if (!ctx_) return;
  if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  modbus_set_response_timeout(ctx_->m, uint32_t(us / 1000000), uint32_t(us % 1000000));
  // The byte time-out bounds the gaps inside one reply; on a healthy link a
  // reply arrives in one piece, so the same limit serves.
  modbus_set_byte_timeout(ctx_->m, uint32_t(us / 1000000), uint32_t(us % 1000000));
}

void Client::SetResponseTimeout(std::chrono::milliseconds d) {
  opts_.response_timeout = d;
  ApplyTimeout(d);
}

Expected<void> Client::Connect() {
  if (ctx_) return {};
  auto c = std::make_unique<Ctx>();
  if (opts_.host.find(':') != std::string::npos) {
    // An IPv6 literal: the protocol-independent context takes it as it is.
    c->m = modbus_new_tcp_pi(opts_.host.c_str(), std::to_string(opts_.port).c_str());
  } else {
    auto ip = ResolveIPv4(opts_.host);
    if (!ip) return Wrap("connect", ip.error());
    c->m = modbus_new_tcp(ip->c_str(), opts_.port);
  }
  if (!c->m) return Fail(fmt::format("connect: {}", modbus_strerror(errno)));
  modbus_set_error_recovery(c->m, MODBUS_ERROR_RECOVERY_NONE);
  ctx_ = std::move(c);
  // The library bounds the TCP connect with the response time-out.
  ApplyTimeout(opts_.connect_timeout);
  if (modbus_connect(ctx_->m) != 0) {
    int err = errno;
    ctx_.reset();
    if (err == ETIMEDOUT || err == EINPROGRESS)
      return Fail(fmt::format("connect: timed out after {}", Dur(opts_.connect_timeout)),
                  ErrorKind::kDeadline);
    return Fail(fmt::format("connect: {}", std::strerror(err)));
  }
  ApplyTimeout(opts_.response_timeout);
  ++opens_;
  last_use_ = std::chrono::steady_clock::now();
  stale_reply_possible_ = false;
  return {};
}

Expected<void> Client::Ensure() {
  CloseIfIdle();
  return Connect();
}

Expected<void> Client::Prepare(uint8_t unit) {
  last_exception_.reset();
  // Refused before the connection is touched: such a request can never be
  // sent, and failing it as an exchange would cost the caller a reconnect.
  if (!Addressable(unit))
    return Fail(fmt::format("modbus: unit identifier {} not supported", unit));
  if (auto r = Ensure(); !r) return r;
  if (modbus_set_slave(ctx_->m, unit) != 0)
    return Fail(fmt::format("modbus: unit identifier {} not supported", unit));
  if (stale_reply_possible_) {
    modbus_flush(ctx_->m);
    stale_reply_possible_ = false;
  }
  return {};
}

Error Client::Failed(int err) {
  last_use_ = std::chrono::steady_clock::now();
  if (err > MODBUS_ENOBASE && err <= EMBXGTAR) {
    // A complete exception reply: the connection is in step and stays open.
    auto code = uint8_t(err - MODBUS_ENOBASE);
    last_exception_ = code;
    return Error(fmt::format("modbus: exception {} ({})", code, ExceptionName(code)));
  }
  Close();
  if (err == ETIMEDOUT)
    return Error(fmt::format("modbus: no reply within {}", Dur(opts_.response_timeout)),
                 ErrorKind::kDeadline);
  if (err == ECONNRESET) return Error("modbus: connection closed by the device");
  if (err == EPIPE) return Error("modbus: connection broken");
  return Error(fmt::format("modbus: {}", modbus_strerror(err)));
}

Expected<std::vector<uint16_t>> Client::ReadHoldingRegisters(uint8_t unit, uint16_t addr,
                                                             uint16_t count) {
  if (count < 1 || count > kMaxReadQuantity)
    return Fail(fmt::format("modbus: read quantity {} out of range 1-{}", count, kMaxReadQuantity));
  if (unit == kBroadcastUnit) return Fail("modbus: a read from the broadcast unit 0 has no reply");
  if (auto r = Prepare(unit); !r) return std::unexpected(r.error());
  std::vector<uint16_t> out(count);
  errno = 0;
  int rc = modbus_read_registers(ctx_->m, addr, count, out.data());
  if (rc != int(count)) return std::unexpected(Failed(rc < 0 ? errno : EMBBADDATA));
  last_use_ = std::chrono::steady_clock::now();
  return out;
}

Expected<void> Client::WriteMultipleRegisters(uint8_t unit, uint16_t addr,
                                              std::span<const uint16_t> values) {
  if (values.empty() || values.size() > kMaxWriteQuantity)
    return Fail(fmt::format("modbus: write quantity {} out of range 1-{}", values.size(),
                            kMaxWriteQuantity));
  if (auto r = Prepare(unit); !r) return r;
  errno = 0;
  if (unit == kBroadcastUnit) {
    // The library waits for an answer even to unit 0, which never comes; the
    // request is sent raw and nothing is read.
    uint8_t req[7 + 2 * kMaxWriteQuantity];
    size_t n = values.size();
    req[0] = unit;
    req[1] = 16;
    req[2] = uint8_t(addr >> 8);
    req[3] = uint8_t(addr);
    req[4] = uint8_t(n >> 8);
    req[5] = uint8_t(n);
    req[6] = uint8_t(2 * n);
    for (size_t i = 0; i < n; ++i) {
      req[7 + 2 * i] = uint8_t(values[i] >> 8);
      req[8 + 2 * i] = uint8_t(values[i]);
    }
    if (modbus_send_raw_request(ctx_->m, req, int(7 + 2 * n)) < 0)
      return std::unexpected(Failed(errno));
    last_use_ = std::chrono::steady_clock::now();
    stale_reply_possible_ = true;
    return {};
  }
  int rc = modbus_write_registers(ctx_->m, addr, int(values.size()), values.data());
  if (rc != int(values.size())) return std::unexpected(Failed(rc < 0 ? errno : EMBBADDATA));
  last_use_ = std::chrono::steady_clock::now();
  return {};
}

}  // namespace platform::modbus
