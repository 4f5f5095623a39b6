#pragma once
// The password of a service URL ("redis://user:password@host:port/db") never
// leaves the process in an answer, an export or a log line: it is shown as
// "***". A document that comes back with the mask in place of the password
// (an exported configuration imported again) keeps the password in use.

#include <string>
#include <string_view>

namespace foundation::config {

inline constexpr std::string_view kPasswordMask = "***";

namespace url_mask_detail {

// Where the password of url sits: [begin, end) within url, or npos when the
// URL carries none (no credentials, or a user name without a colon).
struct Span {
  size_t begin = std::string_view::npos;
  size_t end = std::string_view::npos;
};

inline Span PasswordSpan(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const size_t start = scheme + 3;
  // The credentials end at the last '@' before the path, as the Redis URL
  // parser reads them, so an unencoded '@' in a password is still covered.
  size_t stop = url.find_first_of("/?#", start);
  if (stop == std::string_view::npos) stop = url.size();
  const size_t at = url.substr(0, stop).rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  const size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return {};
  return {colon + 1, at};
}

}  // namespace url_mask_detail

// MaskURLPassword: url with its password replaced by the mask; a URL without
// a password (or that is no URL at all) unchanged.
inline std::string MaskURLPassword(std::string_view url) {
  const auto s = url_mask_detail::PasswordSpan(url);
  if (s.begin == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, s.begin));
  out.append(kPasswordMask).append(url.substr(s.end));
  return out;
}

// KeepURLPassword: `sent` with the password of `current` put back where
// `sent` carries the mask; `sent` unchanged otherwise (a new password, or
// none).
inline std::string KeepURLPassword(std::string_view sent, std::string_view current) {
  const auto s = url_mask_detail::PasswordSpan(sent);
  if (s.begin == std::string_view::npos || sent.substr(s.begin, s.end - s.begin) != kPasswordMask)
    return std::string(sent);
  const auto c = url_mask_detail::PasswordSpan(current);
  const std::string_view password = c.begin == std::string_view::npos
                                        ? std::string_view()
                                        : current.substr(c.begin, c.end - c.begin);
  std::string out(sent.substr(0, s.begin));
  out.append(password).append(sent.substr(s.end));
  return out;
}

}  // namespace foundation::config
