/*
 * Builds the usage report, posts it gzipped and remembers the totals, so that the next report
 * carries only the difference. New fills in defaults and loads or creates the state; Run then
 * loops over SendBestEffort, which decides whether to report and logs how Send went. Send reads
 * the counters, subtracts the totals in the state and, after a 2xx answer, stores the new totals.
 * The mutex guards the state but is not held during the network exchange. A failed exchange leaves
 * the state alone, so its counts go into the next report.
 */
#include <zlib.h>

#include <cerrno>
#include <random>

#include "foundation/telemetry.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace foundation::telemetry {

using platform::json::Json;
namespace log = platform::log;

namespace {

constexpr auto kDefaultHTTPTimeout = std::chrono::seconds(10);
constexpr auto kDefaultInterval = std::chrono::hours(24);
constexpr auto kDefaultInitialDelay = std::chrono::minutes(3);
// Bounds the counter reads and the HTTP exchange of a scheduled report together, while the HTTP
// timeout is set on the request alone.
constexpr auto kSendDeadline = std::chrono::seconds(30);
constexpr size_t kMaxAnswer = 4096;

std::string Trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Expected<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper instead of a zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return platform::Fail("deflate init failed");
  std::string out;
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can take the whole
  // input; any result but Z_STREAM_END is treated as a failure below.
  out.resize(deflateBound(&zs, uLong(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END)
    return platform::Fail(std::string("deflate failed: ") +
                          (zs.msg ? zs.msg : "stream not finished"));
  out.resize(produced);
  return out;
}

// The platform the service was built for, named the way reports name it.
constexpr const char* kBuildArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

// A counter below its last total is taken to have restarted from zero, so its whole value is new:
// last 10 and now 14 gives 4, last 10 and now 3 gives 3, not -7.
int64_t Delta(int64_t current, int64_t last) { return current < last ? current : current - last; }

// Draws evenly from zero up to, but not including, the limit, so that processes started together
// drift apart. A limit of zero or less returns 0 early, because the distribution needs an upper
// bound no lower than its lower one. Each thread has its own engine, so no lock is needed.
template <typename D>
std::chrono::nanoseconds RandomExtra(D limit) {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  if (n <= 0) return std::chrono::nanoseconds(0);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return std::chrono::nanoseconds(dist(rng));
}

}  // namespace

Expected<std::unique_ptr<Reporter>> Reporter::New(ReporterConfig cfg) {
  if (cfg.state_path.empty()) return platform::Fail("telemetry: empty state path");
  // The service's own name unless it gives one: the name it was started as.
  if (cfg.product.empty()) cfg.product = program_invocation_short_name;
  if (cfg.version.empty()) cfg.version = "3.0";
  // A default Collector has no client and no names, so Send needs no null check and reports an
  // empty usage object.
  if (!cfg.collector) cfg.collector = std::make_shared<Collector>();
  if (cfg.http_timeout.count() <= 0) cfg.http_timeout = kDefaultHTTPTimeout;
  if (cfg.interval.count() <= 0) cfg.interval = kDefaultInterval;
  if (cfg.initial_delay.count() <= 0) cfg.initial_delay = kDefaultInitialDelay;
  if (!cfg.now) cfg.now = [] { return std::chrono::system_clock::now(); };

  std::unique_ptr<Reporter> r(new Reporter(std::move(cfg)));
  // The config has been moved into the reporter by now, so the clock must be taken from cfg_. This
  // instant is the zero point of uptime_sec.
  r->created_ = r->cfg_.now();
  auto loaded = LoadState(r->cfg_.state_path);
  if (!loaded) return std::unexpected(loaded.error());
  if (*loaded) r->state_ = std::move(**loaded);
  // True when there is no state file and also when the file holds no id. In the second case the
  // loaded totals are kept, but first_seen is set anew. A failed save fails New, so no reporter
  // runs with an id that was not stored.
  if (r->state_.install_id.empty()) {
    auto id = NewInstallID();
    if (!id) return std::unexpected(id.error());
    r->state_.install_id = *id;
    r->state_.first_seen = Timestamp::From(r->cfg_.now());
    if (auto s = SaveState(r->cfg_.state_path, r->state_); !s) return std::unexpected(s.error());
  }
  return r;
}

std::string Reporter::InstallID() const {
  std::lock_guard lock(mu_);
  return state_.install_id;
}

Expected<void> Reporter::Run(const Context& ctx) {
  // With the defaults the first report comes after 3 to just under 6 minutes, and each later wait
  // is 24 hours plus less than 2.4 hours.
  auto delay = cfg_.initial_delay + RandomExtra(cfg_.initial_delay);
  for (;;) {
    if (!platform::SleepFor(ctx, delay)) return std::unexpected(*ctx.Err());
    SendBestEffort(ctx);
    delay = cfg_.interval + RandomExtra(cfg_.interval / 10);
  }
}

void Reporter::SendBestEffort(const Context& ctx) {
  // The switch, the "dev" version and the demo profile are checked only in this method; a direct
  // call of Send goes out regardless of them.
  if (cfg_.enabled && !cfg_.enabled()) return;
  if (Trim(cfg_.base_url).empty()) {
    // exchange returns the old value, so the message is logged once per reporter and not at every
    // interval.
    if (!logged_no_endpoint_.exchange(true))
      log::Info("telemetry disabled: no endpoint configured");
    return;
  }
  if (cfg_.version == "dev") return;
  Profile p = cfg_.profile ? cfg_.profile(ctx) : Profile{};
  if (p.demo) return;
  auto send_ctx = Context::WithTimeout(ctx, kSendDeadline);
  if (auto r = Send(send_ctx); !r) {
    log::Warn("telemetry send failed", {{"error", r.error()}});
    return;
  }
  log::Info("telemetry sent", {{"install_id", InstallID()}});
}

Expected<void> Reporter::Send(const Context& ctx) {
  std::string base = Trim(cfg_.base_url);
  if (base.empty()) return platform::Fail("telemetry: no endpoint configured");
  auto snap = cfg_.collector->Snapshot(ctx);
  if (!snap) return std::unexpected(snap.error());

  State st;
  {
    std::lock_guard lock(mu_);
    st = state_;
  }
  // One reading of the clock serves sent_at, uptime_sec and the stored last_sent, so the three
  // agree.
  TimePoint now = cfg_.now();
  Profile profile = cfg_.profile ? cfg_.profile(ctx) : Profile{};

  Json body = Json::object();
  body["schema"] = 1;
  body["install_id"] = st.install_id;
  body["product"] = cfg_.product;
  body["version"] = cfg_.version;
  body["build"] = Json{{"os", "linux"}, {"arch", kBuildArch}};
  body["sent_at"] = FormatUTC(Timestamp::From(now));
  body["first_seen"] = st.first_seen ? FormatUTC(*st.first_seen) : "0001-01-01T00:00:00Z";
  body["uptime_sec"] = std::chrono::duration_cast<std::chrono::seconds>(now - created_).count();
  Json types = Json::object();
  for (const auto& [t, n] : profile.device_types) types[t] = n;
  body["config"] = Json{{"demo", profile.demo},
                        {"controllers", profile.controllers},
                        {"units", profile.units},
                        {"device_types", types},
                        {"webhooks", profile.webhooks}};
  // Every usage name of the collector's layout, in name order as a map is
  // always written.
  Json u = Json::object();
  // A name with no stored total, such as one newly added to the layout, is counted from 0 and so
  // reports its full count.
  for (const auto& [name, count] : snap->usage) {
    auto last = st.last_usage.find(name);
    u[name] = Delta(count, last == st.last_usage.end() ? 0 : last->second);
  }
  body["usage"] = u;
  body["health"] = Json{{"controllers_online", profile.controllers_online},
                        {"modbus_errors", Delta(snap->modbus_errors, st.last_modbus_errors)},
                        {"restarts", Delta(snap->restarts, st.last_restarts)}};

  auto gz = Gzip(platform::json::Dump(body));
  if (!gz) return platform::Wrap("telemetry: gzip", gz.error());

  while (!base.empty() && base.back() == '/') base.pop_back();
  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/v1/report";
  // A URL no request can be made of is a configuration fault, not a failed
  // exchange.
  if (auto valid = platform::http::ValidateURL(req.url); !valid)
    return platform::Wrap("telemetry: request", valid.error());
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Content-Encoding", "gzip");
  req.headers.Set("User-Agent", cfg_.product + "/" + cfg_.version);
  req.body = std::move(*gz);
  req.timeout = cfg_.http_timeout;
  req.max_body = kMaxAnswer;
  auto res = platform::http::Do(ctx, req);
  if (!res) return platform::Wrap("telemetry: send", res.error());
  if (res->status < 200 || res->status > 299) {
    std::string text = res->body.substr(0, kMaxAnswer);
    return platform::Fail("telemetry: server returned " + std::to_string(res->status) + ": " +
                          Trim(text));
  }

  // Starting from the copy keeps install_id and first_seen. What is stored are the absolute totals
  // of this snapshot, not the differences sent, since Delta needs them next time; clearing
  // last_usage first drops names the layout no longer has.
  State next = st;
  next.last_sent = Timestamp::From(now);
  next.last_usage.clear();
  for (const auto& [k, v] : snap->usage) next.last_usage[k] = v;
  next.last_modbus_errors = snap->modbus_errors;
  next.last_restarts = snap->restarts;
  std::lock_guard lock(mu_);
  // The file is written before the memory changes, so a failed save leaves state_ at the old
  // totals. Holding the lock across both keeps two saves by this reporter from writing the same
  // temporary file at once.
  if (auto s = SaveState(cfg_.state_path, next); !s) return s;
  state_ = std::move(next);
  return {};
}

}  // namespace foundation::telemetry
