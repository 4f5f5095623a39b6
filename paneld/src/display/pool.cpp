/*
 * Runs operations against displays through a table of port, mutex and current connection.
 * WithClient copies the display's entry, waits for its mutex, checks that the entry is still the
 * registered one, then reuses the stored connection or opens one through connectLocked. Background
 * threads take the same mutex and make the same check, so a first connect and an early operation
 * do not both open a connection. The destructor joins those threads before it closes what they may
 * have stored.
 */
#include "paneld/src/display/pool.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/modbus_client.hpp"

namespace paneld::display {

namespace log = platform::log;
using platform::Expected;

// A colon in the host marks it as IPv6: "fe80::1" with port 502 gives "[fe80::1]:502", where the
// brackets keep the port apart from the address.
std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

class Pool::ModbusConn : public Conn {
 public:
  explicit ModbusConn(platform::modbus::ClientOptions o) : client_(std::move(o)) {}
  Expected<void> Open() { return client_.Connect(); }
  void Close() { client_.Close(); }

  Expected<void> WriteRegister(uint16_t addr, uint16_t value) override {
    // The span points at the by-value parameter, which stays alive until the call returns.
    return client_.WriteMultipleRegisters(kUnit, addr, std::span<const uint16_t>(&value, 1));
  }
  Expected<uint16_t> ReadRegister(uint16_t addr) override {
    auto r = client_.ReadHoldingRegisters(kUnit, addr, 1);
    if (!r) return std::unexpected(r.error());
    if (r->empty()) return platform::Fail("short read");
    return (*r)[0];
  }

 private:
  platform::modbus::Client client_;
};

Pool::Pool(const std::vector<config::Display>& displays, PoolOptions opts) : opts_(opts) {
  {
    std::lock_guard lock(mu_);
    for (const auto& d : displays)
      table_[d.ip] = Entry{d.port, std::make_shared<std::timed_mutex>(), nullptr};
  }
  // Threads start only after the table is complete. An ip listed twice keeps the last port and
  // gets two attempts on one mutex; the second does nothing if the first connected.
  for (const auto& d : displays) connectInBackground(d.ip, "modbus initial connect failed");
}

Pool::~Pool() {
  std::vector<Background> bg;
  {
    std::lock_guard lock(bg_mu_);
    bg.swap(background_);
  }
  // Must come before CloseAll: a thread still running uses this object and could store a new
  // connection after the table was emptied of them.
  bg.clear();  // joins
  CloseAll();
}

std::optional<Pool::Entry> Pool::lookup(const std::string& ip) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(ip);
  if (it == table_.end()) return std::nullopt;
  // The copy shares ownership of the mutex, so a caller can still wait on it and unlock it after
  // RemoveDisplay has erased the entry.
  return it->second;
}

bool Pool::stillRegistered(const std::string& ip,
                           const std::shared_ptr<std::timed_mutex>& lock) const {
  std::lock_guard g(mu_);
  auto it = table_.find(ip);
  // The mutex serves as the entry's identity. The caller's shared_ptr keeps the old one alive, so
  // a re-added display cannot get a mutex at the same address.
  return it != table_.end() && it->second.lock == lock;
}

std::shared_ptr<Pool::ModbusConn> Pool::connOf(const std::string& ip) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(ip);
  return it == table_.end() ? nullptr : it->second.conn;
}

void Pool::dropConn(const std::string& ip, const std::shared_ptr<ModbusConn>& c) {
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(ip);
    // Cleared only if it is still the connection that failed; a different one stored since then
    // stays.
    if (it != table_.end() && it->second.conn == c) it->second.conn.reset();
  }
  if (c) c->Close();
}

Expected<std::shared_ptr<Pool::ModbusConn>> Pool::connectLocked(const std::string& ip,
                                                                int64_t port) {
  platform::modbus::ClientOptions o;
  o.host = ip;
  o.port = int(port);
  o.connect_timeout = opts_.timeout;
  o.response_timeout = opts_.timeout;
  o.idle_timeout = opts_.idle_timeout;
  auto c = std::make_shared<ModbusConn>(o);
  if (auto r = c->Open(); !r)
    return platform::Wrap(fmt::format("modbus connect {}", JoinHostPort(ip, port)), r.error());
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(ip);
    if (it == table_.end()) return platform::Fail(fmt::format("modbus: unknown display {}", ip));
    if (it->second.conn) it->second.conn->Close();
    it->second.conn = c;
  }
  log::Info("modbus connected", {{"ip", ip}, {"port", port}});
  return c;
}

std::optional<Expected<void>> Pool::WithClient(const std::string& ip, const Operation& op,
                                               std::optional<std::chrono::milliseconds> lock_wait) {
  auto e = lookup(ip);
  if (!e) return Expected<void>(platform::Fail(fmt::format("modbus: unknown display {}", ip)));
  std::unique_lock held(*e->lock, std::defer_lock);
  if (lock_wait) {
    // The limit covers the wait for the mutex alone; connecting and running op take their own time
    // on top.
    if (!held.try_lock_for(*lock_wait)) return std::nullopt;
  } else {
    held.lock();
  }
  if (!stillRegistered(ip, e->lock))
    return Expected<void>(platform::Fail(fmt::format("modbus: unknown display {}", ip)));

  // Read again under the display's lock, because e->conn dates from before the wait and may have
  // been replaced or closed.
  auto conn = connOf(ip);
  if (!conn) {
    auto c = connectLocked(ip, e->port);
    if (!c) return Expected<void>(std::unexpected(c.error()));
    conn = *c;
  }
  // op can run twice, so it must bear being repeated from its start. Whatever error it returns
  // leads to the reconnect, not just a lost connection. The first error goes to the log, and the
  // caller sees the outcome of the second run.
  auto first = op(*conn);
  if (first) return Expected<void>();
  log::Warn("modbus operation failed, reconnecting", {{"ip", ip}, {"error", first.error()}});
  dropConn(ip, conn);
  auto c = connectLocked(ip, e->port);
  if (!c)
    return Expected<void>(platform::Wrap(fmt::format("modbus reconnect {} failed", ip), c.error()));
  return op(**c);
}

void Pool::connectInBackground(const std::string& ip, const char* failure_msg) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([this, ip, failure_msg, done] {
    auto e = lookup(ip);
    if (e) {
      std::lock_guard held(*e->lock);
      // An operation that got the mutex first may already have connected; its connection is then
      // kept.
      if (stillRegistered(ip, e->lock) && !connOf(ip)) {
        if (auto c = connectLocked(ip, e->port); !c)
          log::Warn(failure_msg, {{"ip", ip}, {"error", c.error()}});
      }
    }
    done->store(true);
  });
  std::lock_guard lock(bg_mu_);
  // Erasing a Background joins its thread. The flag is set as the thread's last step, so this join
  // is short, and finished threads do not pile up with repeated adds.
  std::erase_if(background_, [](const Background& b) { return b.done->load(); });
  background_.push_back(Background{std::move(t), done});
}

Expected<void> Pool::AddDisplay(const std::string& ip, int64_t port) {
  {
    std::lock_guard lock(mu_);
    // Check and insert share one hold of mu_, so of two concurrent adds of the same ip one fails.
    if (table_.contains(ip)) return platform::Fail(fmt::format("display {} already in pool", ip));
    table_[ip] = Entry{port, std::make_shared<std::timed_mutex>(), nullptr};
  }
  connectInBackground(ip, "modbus connect on add failed");
  return {};
}

void Pool::RemoveDisplay(const std::string& ip) {
  auto e = lookup(ip);
  if (!e) return;
  std::lock_guard held(*e->lock);
  std::shared_ptr<ModbusConn> conn;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(ip);
    // While this call waited, another may have removed the display and a third added it again;
    // that newer entry must survive.
    if (it == table_.end() || it->second.lock != e->lock) return;
    conn = it->second.conn;
    table_.erase(it);
  }
  if (conn) conn->Close();
}

void Pool::CloseAll() {
  std::vector<std::pair<std::string, std::shared_ptr<ModbusConn>>> open;
  {
    std::lock_guard lock(mu_);
    // Moving the pointer out leaves the entry in place without a connection, so a later WithClient
    // connects again.
    for (auto& [ip, e] : table_)
      if (e.conn) open.emplace_back(ip, std::move(e.conn));
  }
  for (auto& [ip, c] : open) {
    c->Close();
    log::Info("modbus closed", {{"ip", ip}});
  }
}

// Tells whether a connection is stored, without asking the display.
bool Pool::Connected(const std::string& ip) const { return connOf(ip) != nullptr; }

}  // namespace paneld::display
