/*
 * Parses form uploads held in memory by scanning string views and copying out what it keeps. A
 * caller first takes the boundary from the Content-Type header with BoundaryOf, then hands it to
 * Parse along with the whole body. Parse walks the body with one cursor, from delimiter to header
 * lines to content to the next delimiter, and uses the same parameter scanner as BoundaryOf for
 * the field and file names. Malformed input gives nullopt, not an exception or a partial list.
 */
#include "platform/multipart.hpp"

#include <algorithm>
#include <cctype>

namespace platform::multipart {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// param finds name=value (value optionally quoted) among "; "-separated
// parameters of a header value.
std::optional<std::string> param(std::string_view header, std::string_view name) {
  // Scanning starts at the first semicolon, so the leading type or disposition is not taken for a
  // parameter.
  size_t i = header.find(';');
  while (i != std::string_view::npos) {
    std::string_view rest = header.substr(i + 1);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Keys are lowercased before the comparison, so name must be passed in lower case.
    std::string key = lower(trim(rest.substr(0, eq)));
    std::string_view v = rest.substr(eq + 1);
    std::string value;
    size_t consumed = 0;
    v = v.substr(v.find_first_not_of(" \t") == std::string_view::npos ? v.size()
                                                                      : v.find_first_not_of(" \t"));
    if (!v.empty() && v[0] == '"') {
      size_t k = 1;
      for (; k < v.size() && v[k] != '"'; ++k) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (v[k] == '\\' && k + 1 < v.size()) ++k;
        value.push_back(v[k]);
      }
      consumed = k + 1;
    } else {
      size_t semi = v.find(';');
      value = std::string(trim(v.substr(0, semi)));
      consumed = semi == std::string_view::npos ? v.size() : semi;
    }
    if (key == name) return value;
    // The search resumes behind the value, so a semicolon inside quotes does not split it: with
    // "a;b" in quotes, consumed is 5 and the semicolon at index 2 is passed over. An unterminated
    // quote leaves consumed one past the end, which min corrects.
    size_t next = v.find(';', std::min(consumed, v.size()));
    if (next == std::string_view::npos) return std::nullopt;
    header = v.substr(next);
    i = 0;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> BoundaryOf(std::string_view content_type) {
  size_t semi = content_type.find(';');
  if (lower(trim(content_type.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  auto b = param(content_type, "boundary");
  // 70 characters is the longest boundary the MIME standard allows.
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

std::optional<std::vector<Part>> Parse(std::string_view body, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  std::vector<Part> parts;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += delim.size();
  while (true) {
    // This is the only successful exit: a body cut off before the closing delimiter yields nullopt
    // even if earlier parts were complete. Text after the closing delimiter is ignored.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    // Skip transport padding and the line break after the delimiter.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n")
      pos += 2;
    else if (body.substr(pos, 1) == "\n")
      pos += 1;
    else
      return std::nullopt;
    Part part;
    // Headers up to an empty line.
    while (true) {
      size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return std::nullopt;
      std::string_view line = body.substr(pos, eol - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = eol + 1;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string key = lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      if (key == "content-disposition") {
        part.name = param(value, "name").value_or("");
        part.filename = param(value, "filename").value_or("");
      } else if (key == "content-type") {
        part.content_type = std::string(value);
      }
    }
    // The line break before a delimiter belongs to the delimiter, not to the content. With
    // boundary X, "abc\r\n--X" gives end 3 and the content "abc"; skip 2 plus the delimiter's 3
    // bytes then move the cursor to 8. Bare line feeds are tried only when no CRLF form is found.
    size_t end = body.find("\r\n" + delim, pos);
    size_t skip = 2;
    if (end == std::string_view::npos) {
      end = body.find("\n" + delim, pos);
      skip = 1;
    }
    if (end == std::string_view::npos) return std::nullopt;
    part.body = std::string(body.substr(pos, end - pos));
    parts.push_back(std::move(part));
    pos = end + skip + delim.size();
  }
}

}  // namespace platform::multipart
