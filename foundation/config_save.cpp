/*
 * Saves JSON config files by rewriting them whole, either with one top-level member replaced or
 * from a full list of members. To replace a member, the file is split into raw value texts by key,
 * one entry is swapped, and the result is compacted, indented and written, so untouched values are
 * never re-encoded from parsed form and a number keeps its spelling. Members pass through a
 * std::map, which puts the top-level keys in sorted order. The scanning helpers do not validate;
 * they depend on the text having been parsed first.
 */
#include "foundation/config_save.hpp"

#include <mutex>

#include "foundation/file_util.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace foundation::config {

namespace {

using platform::json::Json;

// One lock for every save of the process: each save is a read-modify-write
// of a whole file.
std::mutex& SaveMutex() {
  static std::mutex mu;
  return mu;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// StringEnd returns the index just past the closing quote of the string that
// starts at text[i] (which is '"').
size_t StringEnd(std::string_view text, size_t i) {
  ++i;
  while (i < text.size()) {
    if (text[i] == '\\') {
      // Skipping the escaped character too keeps \" from ending the string. This may step past the
      // end of the text; the loop then stops and text.size() is returned.
      i += 2;
      continue;
    }
    if (text[i] == '"') return i + 1;
    ++i;
  }
  return text.size();
}

// ValueEnd returns the index just past the value that starts at text[i].
size_t ValueEnd(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return StringEnd(text, i);
  if (text[i] == '{' || text[i] == '[') {
    // One counter serves both bracket kinds, since parsed text has them properly matched. Strings
    // are skipped whole, so the brace inside {"a":"}"} does not count.
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        i = StringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Numbers, true, false and null have no closing mark; they run to the next space, comma or
  // closing bracket.
  while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']')
    ++i;
  return i;
}

Expected<void> Write(const std::string& path, const std::string& data, const SaveOptions& opts) {
  ReplaceOptions ro;
  ro.new_mode = 0644;
  ro.force_mode = opts.owner_only;
  ro.forced_mode = 0600;
  // A service user's file in a directory it may not write to (root's /etc)
  // is still saved, though no longer atomically.
  ro.in_place = [&path](const platform::Error& why) {
    platform::log::Warn("config saved in place", {{"path", path}, {"error", why}});
  };
  auto r = ReplaceFile(path, data, ro);
  // Without a context text the error is passed on unchanged.
  if (!r && !opts.write_error_context.empty())
    return platform::Wrap(opts.write_error_context, r.error());
  return r;
}

}  // namespace

Expected<std::map<std::string, std::string>> SplitObject(std::string_view text) {
  // Parsing first is what lets the scan below step over the brace and the colons unchecked. For
  // {"a": 1.50, "b":[2]} it yields a = 1.50 and b = [2], both as source text.
  auto doc = platform::json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) {
    std::string t = doc->is_array()     ? "array"
                    : doc->is_string()  ? "string"
                    : doc->is_number()  ? "number"
                    : doc->is_boolean() ? "bool"
                                        : "null";
    return platform::Fail("expected a JSON object, got " + t);
  }
  std::map<std::string, std::string> out;
  // The parser accepts a leading byte order mark; step over it here too.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && IsSpace(text[i])) ++i;
  };
  skip();
  ++i;  // '{'
  for (;;) {
    skip();
    if (i >= text.size() || text[i] == '}') break;
    size_t kend = StringEnd(text, i);
    auto key = platform::json::Parse(text.substr(i, kend - i));
    if (!key || !key->is_string()) return platform::Fail("bad object key");
    i = kend;
    skip();
    ++i;  // ':'
    skip();
    size_t vend = ValueEnd(text, i);
    // Assignment makes the later of two equal keys win.
    out[key->get<std::string>()] = std::string(text.substr(i, vend - i));
    i = vend;
    skip();
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

std::string CompactRaw(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        out.push_back(c);
        if (i + 1 < text.size()) out.push_back(text[++i]);
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // In UTF-8 the two separators are E2 80 A8 and E2 80 A9. The skip of two plus the loop's
        // own step consumes all three bytes; any other sequence starting with E2 is copied byte by
        // byte.
        if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

// Expects compact input, because whitespace outside strings would be copied through. With a
// four-space indent, {"a":[1,{}]} puts "a": [ at four spaces, 1 and {} at eight, and the closing ]
// back at four.
std::string IndentJSON(std::string_view src, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool need_indent = false;
  auto newline = [&] {
    out.push_back('\n');
    for (int k = 0; k < depth; ++k) out.append(indent);
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    // The line break after an opening bracket waits until the next character shows that the
    // container has content. Depth grows only here, which is why closing an empty container must
    // not lower it.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        size_t end = StringEnd(src, i);
        out.append(src.substr(i, end - i));
        // The loop's increment then lands just past the closing quote.
        i = end - 1;
        break;
      }
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty object or array stays compact
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string EncodeMembers(const std::map<std::string, std::string>& members) {
  std::string compact = "{";
  bool first = true;
  for (const auto& [k, raw] : members) {
    if (!first) compact.push_back(',');
    first = false;
    // Keys were decoded when the file was split, so they are encoded again to restore quotes and
    // escapes.
    compact += platform::json::Dump(Json(k));
    compact.push_back(':');
    compact += CompactRaw(raw);
  }
  compact.push_back('}');
  std::string out = IndentJSON(compact, "    ");
  out.push_back('\n');
  return out;
}

// Replaces or adds one top-level member and keeps the rest; an empty path succeeds without doing
// anything. A failed read or parse returns before the write.
Expected<void> SaveKey(const std::string& path, std::string_view key, const Json& value,
                       const SaveOptions& opts) {
  if (path.empty()) return {};
  // Held from the read through the write. Otherwise two saves of different keys could both read
  // the old file, and the second write would drop the first one's change.
  std::lock_guard lock(SaveMutex());
  auto text = ReadWholeFile(path);
  if (!text) return platform::Wrap("read config", text.error());
  auto members = SplitObject(*text);
  if (!members) return platform::Wrap("parse config", members.error());
  (*members)[std::string(key)] = platform::json::Dump(value);
  return Write(path, EncodeMembers(*members), opts);
}

// The file's previous content is not read, so members missing from the list disappear. If a key is
// listed twice, the later value is kept.
Expected<void> SaveDocument(const std::string& path,
                            const std::vector<std::pair<std::string, Json>>& members,
                            const SaveOptions& opts) {
  if (path.empty()) return {};
  std::map<std::string, std::string> raw;
  for (const auto& [k, v] : members) raw[k] = platform::json::Dump(v);
  std::lock_guard lock(SaveMutex());
  return Write(path, EncodeMembers(raw), opts);
}

}  // namespace foundation::config
