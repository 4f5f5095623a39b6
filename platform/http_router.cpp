// Router: a segment tree of patterns. Each request is resolved to the most
// specific route (literal segments before parameters before a tail), then run
// through the router's middleware and, for group routes, the group's
// middleware. No Beast here.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "platform/http.hpp"
#include "platform/http_internal.hpp"
#include "platform/http_routes.hpp"

namespace platform::http {

namespace {

// Keeps routes in a tree with one level per path segment and turns each request into a Route: a
// handler chain plus the kind of thread it runs on. Registration goes through Add; Resolve
// collects the matching nodes with Find, picks one by method and binds the parameters, or builds a
// 404 or 405 chain. Built chains are cached with the version they were built at, and adding
// middleware raises that version. RunRoute publishes the server's DispatchState in t_state while
// the chain runs, which is how Innermost passes on upgrades and asynchronous answers.
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

void WriteError(Response& res, int status, std::string_view body) {
  res.status = status;
  res.headers.Set("Content-Type", kTextPlain);
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = std::string(body);
}

// The path must begin with '/', which is dropped unchecked; Add and Resolve test for it first. The
// returned views point into path and live no longer than its text.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  // "/" -> {""}, "/a/b/" -> {"a", "b", ""}: a trailing slash is a segment of
  // its own, so "/a" and "/a/" are different paths.
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// RawPath is the path part of a request target as received; an absolute
// target ("http://host/path") is reduced to its path.
std::string_view RawPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.empty() || target.front() == '/') return target;
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  auto slash = target.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
}

// Text that does not decode is used as it stands, so routing goes on with the raw segment.
std::string Decoded(std::string_view s) {
  auto d = PercentDecode(s);
  return d ? std::move(*d) : std::string(s);
}

// Looks for token in a comma-separated list, ignoring case and surrounding spaces: "keep-alive,
// Upgrade" contains "upgrade". Whole items are compared, so "upgrades" does not match.
bool HeaderHasToken(const std::string& value, std::string_view token) {
  size_t pos = 0;
  while (pos <= value.size()) {
    auto comma = value.find(',', pos);
    std::string_view part(value.data() + pos,
                          (comma == std::string::npos ? value.size() : comma) - pos);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
      part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
      part.remove_suffix(1);
    if (part.size() == token.size() &&
        std::equal(part.begin(), part.end(), token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

// The server's side of the request whose chain runs on this thread.
thread_local internal::DispatchState* t_state = nullptr;

// A route's handler wrapped in its middleware, built on first use and again
// after middleware was added.
struct ChainCache {
  std::mutex mu;
  // A version the counter does not reach in practice, so that a new cache counts as out of date.
  uint64_t version = UINT64_MAX;
  std::shared_ptr<const Handler> chain;
};

}  // namespace

struct Router::Impl {
  struct Entry {
    internal::RouteKind kind = internal::RouteKind::kBlocking;
    Handler handler;
    AsyncHandler async;
    // Points at the group's own vector, so the RouteGroup must stay at its address as long as the
    // route exists. Middleware added to the group later is seen through it.
    const std::vector<Middleware>* group = nullptr;  // null: registered on the router
    std::shared_ptr<const WsHandlers> ws;
    std::string pattern;
    std::vector<std::string> names;  // parameter names in order, tail last
    // Held by pointer because a mutex cannot be moved while entries are moved into the tree, and
    // because a const Entry must still be able to fill its cache.
    std::shared_ptr<ChainCache> cache = std::make_shared<ChainCache>();
  };

  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
    std::unique_ptr<Node> param;
    std::unique_ptr<Node> tail;
    // Routes ending here, by method ("" = any method).
    std::map<std::string, Entry, std::less<>> methods;
  };

  struct Match {
    const Node* node;
    std::vector<std::string> values;
  };

  Node root;
  std::vector<Middleware> middleware;
  Handler not_found;
  Handler method_not_allowed;
  // Bumped by every change that alters built chains.
  std::atomic<uint64_t> version{0};
  mutable ChainCache not_found_cache;

  // Walks the tree along the pattern and creates missing nodes. A parameter node has no name of
  // its own: "/a/{x}" and "/a/{y}" share a node, so GET on both counts as registered twice, while
  // GET on one and POST on the other each keep their own names.
  void Add(std::string_view method, std::string_view pattern, Entry entry) {
    if (pattern.empty() || pattern.front() != '/')
      throw std::invalid_argument("http: pattern must begin with '/': " + std::string(pattern));
    Node* node = &root;
    auto segs = SplitSegments(pattern);
    for (size_t i = 0; i < segs.size(); ++i) {
      std::string_view s = segs[i];
      if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        std::string_view name = s.substr(1, s.size() - 2);
        // A name ending in "..." takes the rest of the path, so nothing may follow it:
        // "/files/{p...}" stores the name "p".
        if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
          if (i + 1 != segs.size())
            throw std::invalid_argument("http: tail parameter must be last: " +
                                        std::string(pattern));
          entry.names.emplace_back(name.substr(0, name.size() - 3));
          if (!node->tail) node->tail = std::make_unique<Node>();
          node = node->tail.get();
        } else {
          entry.names.emplace_back(name);
          if (!node->param) node->param = std::make_unique<Node>();
          node = node->param.get();
        }
        continue;
      }
      auto it = node->literal.find(s);
      if (it == node->literal.end())
        it = node->literal.emplace(std::string(s), std::make_unique<Node>()).first;
      node = it->second.get();
    }
    entry.pattern = std::string(pattern);
    auto [it, inserted] = node->methods.try_emplace(std::string(method), std::move(entry));
    if (!inserted)
      throw std::invalid_argument("http: route registered twice: " + std::string(method) + " " +
                                  std::string(pattern));
  }

  // Collect every route whose path matches, most specific first.
  void Find(const Node* node, const std::vector<std::string_view>& segs, size_t i,
            std::vector<std::string>& values, std::vector<Match>& out) const {
    if (i == segs.size()) {
      // A node that is only a step on the way to longer patterns has no methods and is no match.
      if (!node->methods.empty()) out.push_back({node, values});
      return;
    }
    std::string_view seg = segs[i];
    std::string decoded;
    // Decoding happens after the split, so an encoded slash does not separate segments: "a%2Fb" is
    // the single segment "a/b". seg then points into decoded, which lives until this call returns.
    if (seg.find('%') != std::string_view::npos) {
      decoded = Decoded(seg);
      seg = decoded;
    }
    if (auto it = node->literal.find(seg); it != node->literal.end())
      Find(it->second.get(), segs, i + 1, values, out);
    // A parameter does not match an empty segment: "/a/" does not reach "/a/{id}".
    if (node->param && !seg.empty()) {
      // values is shared along the recursion and copied into each Match, so every push must be
      // undone before the next alternative.
      values.emplace_back(seg);
      Find(node->param.get(), segs, i + 1, values, out);
      values.pop_back();
    }
    // A tail needs at least one segment, which may be empty: "/files/" matches "/files/{p...}"
    // with "", but "/files" does not. The raw segments are joined first and decoded once.
    if (node->tail && !node->tail->methods.empty()) {
      std::string rest;
      for (size_t k = i; k < segs.size(); ++k) {
        if (k > i) rest += '/';
        rest.append(segs[k]);
      }
      values.push_back(Decoded(rest));
      out.push_back({node->tail.get(), values});
      values.pop_back();
    }
  }

  static Handler Wrap(const std::vector<Middleware>& chain, Handler h) {
    // First added is outermost, so wrap from the last one inwards.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)(std::move(h));
    return h;
  }

  // Each name takes the value at its position; the values are moved out, so a Match can be bound
  // only once.
  static void Bind(Request& req, const Entry& e, std::vector<std::string>& values) {
    req.pattern = e.pattern;
    req.params.clear();
    for (size_t k = 0; k < e.names.size() && k < values.size(); ++k)
      req.params[e.names[k]] = std::move(values[k]);
  }

  // Cached returns the chain held by cache, building it with make when it is
  // missing or older than the last middleware change.
  template <typename Make>
  std::shared_ptr<const Handler> Cached(ChainCache& cache, Make make) const {
    uint64_t v = version.load(std::memory_order_acquire);
    std::lock_guard lock(cache.mu);
    if (cache.version != v || !cache.chain) {
      // A new object replaces the old one rather than changing it, so a request still running the
      // previous chain keeps that alive through its own pointer.
      cache.chain = std::make_shared<const Handler>(make());
      cache.version = v;
    }
    return cache.chain;
  }

  // Builds the part below all middleware. The closures copy what they need from the entry, and
  // they read t_state when called rather than when built, because one cached chain serves many
  // requests.
  static Handler Innermost(const Entry& e) {
    if (e.ws) {
      return [handlers = e.ws](Request& r, Response& res) {
        if (IsWebSocketUpgradeRequest(r)) {
          if (t_state) t_state->ws = handlers;
          return;
        }
        WriteError(res, 400, "Bad Request\n");
        if (!handlers->on_upgrade_error) return;
        std::string error =
            "websocket: not a websocket handshake: " + r.method + " without Upgrade: websocket";
        if (t_state) {
          // The server calls the hook off the I/O thread.
          t_state->upgrade_error = [handlers, r, error] { handlers->on_upgrade_error(r, error); };
          return;
        }
        handlers->on_upgrade_error(r, error);
      };
    }
    if (e.kind == internal::RouteKind::kAsync) {
      return [h = e.async](Request& r, Response& res) {
        if (t_state && t_state->reply) {
          // Set before h runs, so the flag already holds if h answers at once or throws.
          t_state->async_started = true;
          h(r, t_state->reply);
          return;
        }
        // No server: wait here for the answer.
        struct Wait {
          std::mutex mu;
          std::condition_variable cv;
          std::optional<Response> answer;
        };
        // Shared with the reply closure, which the handler may keep and call again after this wait
        // has ended; the first answer counts and later ones are dropped. The wait has no time
        // limit, so the handler must answer at some point.
        auto w = std::make_shared<Wait>();
        h(r, [w](Response out) {
          std::lock_guard lock(w->mu);
          if (w->answer) return;
          w->answer = std::move(out);
          w->cv.notify_all();
        });
        std::unique_lock lock(w->mu);
        w->cv.wait(lock, [&] { return w->answer.has_value(); });
        // Merged rather than assigned, so that headers set by middleware before the handler stay.
        internal::MergeAnswer(res, std::move(*w->answer));
      };
    }
    return e.handler;
  }

  // Group middleware is wrapped first and so lies inside the router's: a request passes router,
  // group, handler in that order.
  std::shared_ptr<const Handler> EntryChain(const Entry& e) const {
    return Cached(*e.cache, [&] {
      Handler h = Innermost(e);
      if (e.group) h = Wrap(*e.group, std::move(h));
      return Wrap(middleware, std::move(h));
    });
  }

  Handler NotFoundHandler() const {
    if (not_found) return not_found;
    return [](Request&, Response& res) { WriteError(res, 404, "404 page not found\n"); };
  }

  Handler MethodNotAllowedHandler(std::string allow) const {
    return [allow = std::move(allow), user = method_not_allowed](Request& req, Response& res) {
      res.headers.Set("Allow", allow);
      if (user) {
        // Gives the user's handler 405 as a starting status unless middleware has already chosen
        // something other than 200; the handler may still change it.
        if (res.status == 200) res.status = 405;
        user(req, res);
        return;
      }
      WriteError(res, 405, "Method Not Allowed\n");
    };
  }

  internal::Route Resolve(Request& req) const {
    // The target is preferred because it is still encoded, which lets Find tell "%2F" from a
    // separator.
    std::string_view raw = req.target.empty() ? std::string_view(req.path) : RawPath(req.target);
    // The kind stays kBlocking for the 404 and 405 chains, so they may block.
    internal::Route route;
    auto not_found = [&] {
      route.chain = Cached(not_found_cache, [&] { return Wrap(middleware, NotFoundHandler()); });
      return route;
    };
    if (raw.empty() || raw.front() != '/') return not_found();
    auto segs = SplitSegments(raw);
    std::vector<std::string> values;
    std::vector<Match> matches;
    Find(&root, segs, 0, values, matches);
    if (matches.empty()) {
      req.pattern.clear();
      req.params.clear();
      return not_found();
    }
    // The most specific path wins only if it serves the method: with POST "/a/b" and GET "/a/{x}",
    // a GET for "/a/b" goes to the second.
    for (Match& m : matches) {
      // The exact method comes before a route for any method. HEAD is not mapped to GET, so on a
      // path with GET alone it ends in 405.
      auto it = m.node->methods.find(req.method);
      if (it == m.node->methods.end()) it = m.node->methods.find("");
      if (it == m.node->methods.end()) continue;
      const Entry& e = it->second;
      Bind(req, e, m.values);
      // An upgrade request only passes the router's middleware on its way
      // to the session: it stays on the I/O thread.
      route.kind = e.ws ? internal::RouteKind::kInline : e.kind;
      route.chain = EntryChain(e);
      return route;
    }
    // The path is known but not for this method: 405, through the middleware
    // of the group that serves the path (so a preflight can be answered).
    Match& first = matches.front();
    std::vector<std::string> allowed;
    const Entry* with_group = nullptr;
    for (const Match& m : matches) {
      for (const auto& [method, e] : m.node->methods) {
        if (!method.empty()) allowed.push_back(method);
        // Only the most specific node may supply the group; other matches just add their methods
        // to Allow.
        if (!with_group && e.group && m.node == first.node) with_group = &e;
      }
    }
    // Several nodes may offer the same method: {GET, POST} and {GET} give "GET, POST".
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    // begin() is valid because Find reports only nodes that have methods.
    const Entry& bind = with_group ? *with_group : first.node->methods.begin()->second;
    Bind(req, bind, first.values);
    Handler h = MethodNotAllowedHandler(std::move(allow));
    if (with_group) h = Wrap(*with_group->group, std::move(h));
    // Built for each such request and not cached, since the Allow list depends on the path.
    route.chain = std::make_shared<const Handler>(Wrap(middleware, std::move(h)));
    return route;
  }

  static bool IsWebSocketUpgradeRequest(const Request& req) {
    return req.method == "GET" && HeaderHasToken(req.headers.Get("Connection"), "upgrade") &&
           HeaderHasToken(req.headers.Get("Upgrade"), "websocket");
  }
};

// ---- RouteGroup ----

RouteGroup& RouteGroup::Use(Middleware m) {
  middleware_.push_back(std::move(m));
  // Raised after the change so that chains built earlier are rebuilt. Routes registered before
  // this call therefore get the middleware too.
  ++router_->impl().version;
  return *this;
}

RouteGroup& RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler h) {
  Router::Impl::Entry e;
  e.handler = std::move(h);
  e.group = &middleware_;
  router_->impl().Add(method, pattern, std::move(e));
  return *this;
}

RouteGroup& RouteGroup::HandleInline(std::string_view method, std::string_view pattern, Handler h) {
  Router::Impl::Entry e;
  e.kind = internal::RouteKind::kInline;
  e.handler = std::move(h);
  e.group = &middleware_;
  router_->impl().Add(method, pattern, std::move(e));
  return *this;
}

RouteGroup& RouteGroup::HandleAsync(std::string_view method, std::string_view pattern,
                                    AsyncHandler h) {
  Router::Impl::Entry e;
  e.kind = internal::RouteKind::kAsync;
  e.async = std::move(h);
  e.group = &middleware_;
  router_->impl().Add(method, pattern, std::move(e));
  return *this;
}

// ---- Router ----

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  Impl::Entry e;
  e.handler = std::move(h);
  impl_->Add(method, pattern, std::move(e));
}

void Router::HandleInline(std::string_view method, std::string_view pattern, Handler h) {
  Impl::Entry e;
  e.kind = internal::RouteKind::kInline;
  e.handler = std::move(h);
  impl_->Add(method, pattern, std::move(e));
}

void Router::HandleAsync(std::string_view method, std::string_view pattern, AsyncHandler h) {
  Impl::Entry e;
  e.kind = internal::RouteKind::kAsync;
  e.async = std::move(h);
  impl_->Add(method, pattern, std::move(e));
}

void Router::Use(Middleware m) {
  impl_->middleware.push_back(std::move(m));
  ++impl_->version;
}

RouteGroup& Router::Group() {
  // Groups are held by pointer so that a growing groups_ does not move them: routes point at their
  // middleware and callers hold the returned reference.
  groups_.push_back(std::unique_ptr<RouteGroup>(new RouteGroup(this)));
  return *groups_.back();
}

void Router::WebSocket(std::string_view pattern, WsHandlers handlers) {
  Impl::Entry e;
  e.ws = std::make_shared<const WsHandlers>(std::move(handlers));
  // The entry keeps the default kind, which Resolve replaces with kInline when it sees ws.
  // Registered for GET alone, so other methods on the path get 405 unless another route takes
  // them.
  impl_->Add("GET", pattern, std::move(e));
}

void Router::NotFound(Handler h) {
  impl_->not_found = std::move(h);
  ++impl_->version;
}
// Needs no version change, unlike NotFound, because the 405 chain is built anew for each request.
void Router::MethodNotAllowed(Handler h) { impl_->method_not_allowed = std::move(h); }

// Walks the tree with an explicit stack. The order of the walk does not matter, as the result is
// sorted by method and then pattern; routes for any method have "" and come first.
std::vector<std::pair<std::string, std::string>> RouteList(const Router& router) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<const Router::Impl::Node*> todo{&router.impl().root};
  while (!todo.empty()) {
    const Router::Impl::Node* n = todo.back();
    todo.pop_back();
    for (const auto& [method, e] : n->methods) out.emplace_back(method, e.pattern);
    for (const auto& [seg, child] : n->literal) todo.push_back(child.get());
    if (n->param) todo.push_back(n->param.get());
    if (n->tail) todo.push_back(n->tail.get());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Without a DispatchState, an async route blocks this thread until it answers, and the upgrade
// error hook runs directly in the handler.
void Router::Dispatch(Request& req, Response& res) const {
  internal::RunRoute(impl_->Resolve(req), req, res, nullptr);
}

namespace internal {

Route ResolveRoute(const Router& router, Request& req) { return router.impl().Resolve(req); }

void RunRoute(const Route& route, Request& req, Response& res, DispatchState* state) {
  // Restored on the way out, also when the handler throws: a pool thread
  // runs many requests.
  struct Scope {
    // A handler may dispatch another request on this thread. The inner run then sees its own
    // state, null with Dispatch, and the outer one gets its reply back afterwards.
    DispatchState* saved;
    explicit Scope(DispatchState* s) : saved(t_state) { t_state = s; }
    ~Scope() { t_state = saved; }
  } scope(state);
  (*route.chain)(req, res);
}

void MergeAnswer(Response& into, Response answer) {
  // Headers set before the handler ran (CORS) stay unless the answer sets
  // them itself.
  into.status = answer.status;
  // All deletions come before the additions. In a single loop, the second of two Set-Cookie
  // headers in the answer would delete the first one just added.
  for (const auto& [k, v] : answer.headers.All()) into.headers.Del(k);
  for (const auto& [k, v] : answer.headers.All()) into.headers.Add(k, v);
  into.body = std::move(answer.body);
}

bool IsWebSocketUpgrade(const Request& req) { return Router::Impl::IsWebSocketUpgradeRequest(req); }

bool SplitTarget(Request& req) {
  std::string_view t = req.target;
  auto q = t.find('?');
  // The whole path is decoded here, so "%2F" becomes '/' in req.path; Resolve works on req.target
  // instead. On failure req stays unchanged.
  auto path = PercentDecode(RawPath(t));
  if (!path) return false;
  req.path = std::move(*path);
  // The query stays encoded and begins after the first '?': "/a?x=1?y" gives "x=1?y".
  req.raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  return true;
}

}  // namespace internal

}  // namespace platform::http
