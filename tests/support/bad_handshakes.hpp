#pragma once
// Requests for a WebSocket route that must not become a session: a plain
// GET and handshakes the server refuses. Each is a complete HTTP/1.1 request
// for RawConn or Fetch.

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct BadHandshake {
  std::string name;
  std::string request;
};

inline std::vector<BadHandshake> BadHandshakes(std::string_view path) {
  const std::string start = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string upgrade = start + "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  return {
      {"plain GET", start + "\r\n"},
      {"no key", upgrade + "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"key too long", upgrade + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                           std::string(40, 'A') + "\r\n\r\n"},
      {"unknown version",
       upgrade + "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
}

// Occurrences counts the non-overlapping occurrences of needle in text.
inline size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

}  // namespace testsupport
