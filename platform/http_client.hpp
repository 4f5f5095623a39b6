#pragma once
// Blocking HTTP/1.1 client for http and https URLs with an overall time
// limit per exchange (connect, request, headers and body together).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace platform::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?query" or "https://..."
  Headers headers;
  std::string body;
  // Basic authentication when set.
  std::optional<std::pair<std::string, std::string>> basic_auth;
  // Overall limit for the whole exchange; the context may end it sooner.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Bodies longer than this are cut to the limit (the rest is not read).
  size_t max_body = 64 * 1024 * 1024;
  // Redirects (301, 302, 303, 307, 308 with a Location) followed within the
  // one time limit; 0 returns the first answer as it is. 301-303 continue
  // with a GET without body, 307 and 308 repeat the method and body; Basic
  // authentication is dropped when the host changes.
  int max_redirects = 0;
  // https: a PEM file of extra trusted certificates (besides the system's),
  // or no verification at all (tests and devices with self-signed
  // certificates only).
  std::string ca_file;
  bool insecure_skip_verify = false;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Do performs one exchange on a fresh connection. Transport errors read like
// "Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection
// refused"; a time-out ends in "context deadline exceeded" and has kind
// ErrorKind::kDeadline, a cancelled context ends in "context canceled" (kind
// kCanceled); a redirect chain longer than max_redirects ends in "stopped
// after N redirects". The status code is not examined otherwise.
Expected<ClientResponse> Do(const Context& ctx, const ClientRequest& req);

// ValidateURL reports whether Do could address url (an http or https URL
// with a host) without connecting anywhere; the error reads as Do's would,
// without the method and URL in front.
Expected<void> ValidateURL(const std::string& url);

// Session keeps one plain-http connection open between calls (HTTP/1.1
// keep-alive), reconnecting when the server closed it or the target's host
// and port change; https requests use a fresh connection each time. A
// request that fails on a reused connection before any answer arrived is
// sent once more on a new one when its method may be repeated (GET, HEAD),
// within the request's one time limit. Redirects are not followed. Not
// thread-safe: callers serialise the calls of one session.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Expected<ClientResponse> Do(const Context& ctx, const ClientRequest& req);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Convenience: GET with a time limit.
Expected<ClientResponse> Get(const Context& ctx, const std::string& url,
                             std::chrono::milliseconds timeout);

}  // namespace platform::http
