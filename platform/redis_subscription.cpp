// Publish/subscribe over a dedicated connection. The subscriber never sets a
// socket read time-out (hiredis treats one as a fatal I/O error); it waits
// with poll() on the socket and on a wake-up eventfd, reads once when input
// arrives and parses whatever complete replies are buffered.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "platform/redis.hpp"
#include "platform/redis_conn.hpp"

namespace platform::redis {

using detail::Conn;

namespace {

// Longest single poll in Receive, so closing and the context's end are noticed within about 100 ms
// even if no wake-up arrives.
constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr auto kMinBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(1);

// A subscription can outlive the Client that made it; it keeps its own copy
// of the options and owns its connection, its queue of messages that arrived
// ahead of subscribe confirmations, and the wake-up descriptor.
class SubscriptionImpl final : public Subscription {
 public:
  SubscriptionImpl(Options opts, std::vector<std::string> channels,
                   std::vector<std::string> patterns)
      : opts_(std::move(opts)),
        channels_(std::move(channels)),
        patterns_(std::move(patterns)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  ~SubscriptionImpl() override {
    // Close waits for mu_, so a running Receive has left its poll before the descriptor is closed.
    Close();
    if (wake_ >= 0) ::close(wake_);
  }

  // Connect dials and subscribes, reading confirmations until the deadline.
  Expected<void> Connect(const Context& ctx, Clock::time_point deadline) {
    auto conn = Conn::Dial(opts_, ctx, deadline);
    if (!conn) return Fail(detail::CallError(conn.error(), ctx));
    Conn& c = **conn;
    c.KeepAlive();
    // Ending the context shuts the socket down and so releases a blocked Flush or Read; wrap then
    // reports the context's error instead of the broken connection. Declared after conn so that it
    // is destroyed first on early returns.
    auto watch = ctx.OnDone([&c] { c.Abort(); });
    deadline =
        std::min(deadline, Clock::now() + std::min<Duration>(opts_.command_timeout,
                                                             ctx.Remaining(opts_.command_timeout)));
    auto wrap = [&](const Error& e) {
      if (auto ce = ctx.Err()) return Fail(*ce);
      return Fail(detail::Within("redis: subscribe", e));
    };
    // Redis confirms each name separately, not each command: two channels and one pattern need
    // three confirmations.
    size_t want = 0;
    if (!channels_.empty()) {
      std::vector<std::string> args{"SUBSCRIBE"};
      args.insert(args.end(), channels_.begin(), channels_.end());
      if (auto a = c.Append(args); !a) return wrap(a.error());
      want += channels_.size();
    }
    if (!patterns_.empty()) {
      std::vector<std::string> args{"PSUBSCRIBE"};
      args.insert(args.end(), patterns_.begin(), patterns_.end());
      if (auto a = c.Append(args); !a) return wrap(a.error());
      want += patterns_.size();
    }
    if (auto f = c.Flush(deadline); !f) return wrap(f.error());
    for (size_t got = 0; got < want;) {
      auto r = c.Read(deadline);
      if (!r) return wrap(r.error());
      if (r->type == Reply::Type::kError) return Fail("redis: subscribe: " + r->str);
      if (IsConfirmation(*r)) {
        ++got;
      } else if (auto m = ToMessage(*r)) {
        // Messages on channels confirmed earlier may precede later confirmations.
        pending_.push_back(std::move(*m));
      }
    }
    watch.reset();
    // Stored only once all confirmations are in, so a failed attempt leaves conn_ empty and the
    // next Receive tries again.
    conn_ = std::move(*conn);
    return {};
  }

  Expected<Message> Receive(const Context& ctx, std::chrono::milliseconds timeout) override {
    if (closed_) return Fail("redis: subscription closed");
    std::lock_guard lock(mu_);
    // Checked again because Close may have run while this call waited for mu_; going on would
    // reconnect a closed subscription.
    if (closed_) return Fail("redis: subscription closed");
    if (auto e = ctx.Err()) return Fail(*e);
    // Removes a wake-up left by an earlier call, which would end the first poll early. One meant
    // for this call is not lost by it, since Stopped is consulted before any wait.
    DrainWake();
    if (!pending_.empty()) return Pop();

    // A zero or negative timeout waits without limit, until a message, an error, Close or the
    // context's end.
    auto deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
    auto watch = ctx.OnDone([this] { Wake(); });

    if (!conn_) {
      if (auto r = Reconnect(ctx, deadline); !r) return Fail(r.error());
      if (!pending_.empty()) return Pop();
    }
    for (;;) {
      // Buffered bytes do not make the socket readable, so they are parsed before polling;
      // otherwise a message received together with an earlier one would sit until new traffic
      // came.
      auto parsed = conn_->TryRead();
      if (!parsed) return Lost(parsed.error());
      if (*parsed) {
        if (auto m = ToMessage(**parsed)) return std::move(*m);
        continue;  // pong, late (un)subscribe confirmations
      }
      if (auto e = Stopped(ctx)) return Fail(*e);
      auto now = Clock::now();
      // The connection stays open on a time-out, and a partly received message is completed by a
      // later Receive.
      if (now >= deadline) return Fail("redis: receive: i/o timeout", ErrorKind::kDeadline);
      auto wait = std::min<Duration>({kSlice, deadline - now, ctx.Remaining(kSlice)});
      pollfd fds[2] = {{conn_->Fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
      // Rounding up turns 0.4 ms into 1 ms; rounding down would give 0 and spin until the
      // deadline.
      int n = ::poll(fds, 2,
                     static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      if (n < 0 && errno != EINTR) return Lost(ErrnoError("poll", errno));
      if (n <= 0) continue;
      // An undrained eventfd stays readable and would make each following poll return at once. The
      // reason for the wake-up is found by Stopped on the next pass.
      if (fds[1].revents != 0) DrainWake();
      if (fds[0].revents != 0) {
        if (auto f = conn_->Fill(); !f) return Lost(f.error());
      }
    }
  }

  void Close() override {
    // The flag is set before the wake-up so that a woken Receive sees it, and both come before the
    // lock, which Receive may be holding. The connection is released only after Receive has let
    // go.
    if (!closed_.exchange(true)) Wake();
    std::lock_guard lock(mu_);
    conn_.reset();
    pending_.clear();
  }

 private:
  static bool IsConfirmation(const Reply& r) {
    if (r.type != Reply::Type::kArray || r.elements.empty()) return false;
    const auto& kind = r.elements[0].str;
    return kind == "subscribe" || kind == "psubscribe";
  }

  // Moves the strings out of r, so r must not be read after a match. The first field is the
  // pattern, empty for a plain channel: pmessage, "news.*", "news.eu", "hi" becomes {"news.*",
  // "news.eu", "hi"}. Other replies give nullopt.
  static std::optional<Message> ToMessage(Reply& r) {
    if (r.type != Reply::Type::kArray || r.elements.empty()) return std::nullopt;
    auto& e = r.elements;
    if (e[0].str == "message" && e.size() == 3) {
      return Message{"", std::move(e[1].str), std::move(e[2].str)};
    }
    if (e[0].str == "pmessage" && e.size() == 4) {
      return Message{std::move(e[1].str), std::move(e[2].str), std::move(e[3].str)};
    }
    return std::nullopt;
  }

  // The queue must not be empty. Receive empties it before reading the connection, which keeps
  // arrival order.
  Message Pop() {
    Message m = std::move(pending_.front());
    pending_.pop_front();
    return m;
  }

  std::optional<Error> Stopped(const Context& ctx) const {
    if (closed_) return Error("redis: subscription closed");
    return ctx.Err();
  }

  // Lost drops the connection; the next Receive dials and resubscribes.
  std::unexpected<Error> Lost(const Error& e) {
    // Messages in pending_ are kept, but Redis does not replay what is published while no
    // connection is subscribed.
    conn_.reset();
    return Fail(detail::Within("redis: subscription lost", e));
  }

  // Reconnect retries with a growing pause until it succeeds, the deadline
  // passes (the last dial error is returned) or the context ends.
  Expected<void> Reconnect(const Context& ctx, Clock::time_point deadline) {
    auto backoff = std::chrono::duration_cast<Duration>(kMinBackoff);
    for (;;) {
      if (auto e = Stopped(ctx)) return Fail(*e);
      auto limit =
          std::min(deadline, Clock::now() + std::chrono::duration_cast<Duration>(
                                                opts_.dial_timeout + opts_.command_timeout));
      auto r = Connect(ctx, limit);
      if (r) return {};
      if (auto e = Stopped(ctx)) return Fail(*e);
      auto now = Clock::now();
      // Gives up instead of sleeping past the deadline. With 1 s allowed and dials that fail at
      // once, attempts fall at 0, 100, 300 and 700 ms; the next pause of 800 ms would overshoot,
      // so the last error is returned.
      if (now + backoff >= deadline) return r;
      // Close ends this pause early through the eventfd, and the Stopped check at the top of the
      // loop then ends the retries.
      WaitWake(std::min(backoff, ctx.Remaining(backoff)));
      backoff = std::min<Duration>(backoff * 2, kMaxBackoff);
    }
  }

  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void DrainWake() const {
    // One read resets the counter to zero, however many wake-ups were added.
    uint64_t v = 0;
    [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
  }

  void WaitWake(Duration d) const {
    pollfd p{wake_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count()));
  }

  const Options opts_;
  const std::vector<std::string> channels_;
  const std::vector<std::string> patterns_;
  const int wake_;
  // Atomic because Close sets it without mu_, while Receive may hold that lock for its whole wait.
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // held for a whole Receive; guards conn_ and pending_
  // Null after a lost connection, which tells Receive to reconnect.
  std::unique_ptr<Conn> conn_;
  std::deque<Message> pending_;
};

}  // namespace

Expected<std::unique_ptr<Subscription>> Client::Subscribe(const Context& ctx,
                                                          std::vector<std::string> channels,
                                                          std::vector<std::string> patterns) {
  if (auto e = ctx.Err()) return Fail(*e);
  if (channels.empty() && patterns.empty()) return Fail("redis: subscribe: no channels");
  auto sub = std::make_unique<SubscriptionImpl>(opts_, std::move(channels), std::move(patterns));
  auto deadline = Clock::now() + opts_.dial_timeout + opts_.command_timeout;
  // The first connection gets a single attempt, so a wrong address or password is reported to the
  // caller at once; retries belong to Receive.
  if (auto r = sub->Connect(ctx, deadline); !r) return Fail(r.error());
  return std::unique_ptr<Subscription>(std::move(sub));
}

// Runs on the calling thread until ctx ends, and on_message is called on it too, so a slow
// callback delays the next Receive. The subscription is kept after a receive error because Receive
// reconnects by itself.
void Listen(const Context& ctx, Client& rdb, const ListenOptions& opts,
            const std::function<void(const Message&)>& on_message) {
  std::unique_ptr<Subscription> sub;
  while (!ctx.Done()) {
    if (!sub) {
      auto s = rdb.Subscribe(ctx, opts.channels, opts.patterns);
      if (!s) {
        if (ctx.Done()) break;
        log::Log(opts.subscribe_failed_level, opts.subscribe_failed, {{"error", s.error()}});
        (void)ctx.WaitFor(opts.subscribe_retry);
        continue;
      }
      sub = std::move(*s);
    }
    auto msg = sub->Receive(ctx, opts.receive_wait);
    if (!msg) {
      // A time-out just means a quiet channel, so the loop listens again at once; other errors
      // pause first to avoid a busy loop.
      if (!msg.error().Is(ErrorKind::kDeadline) && !ctx.Done())
        (void)ctx.WaitFor(opts.receive_retry);
      continue;
    }
    on_message(*msg);
  }
  if (sub) sub->Close();
}

}  // namespace platform::redis
