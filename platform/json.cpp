#include "platform/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/utf8.hpp"

namespace platform::json {

namespace {

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8::SeqLen(s, i);
      if (n == 0) {
        // One replacement character per bad byte, so a stray byte never
        // swallows the valid text that follows it.
        out.append("\\ufffd");
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript source; escape them so the
      // text can be embedded in a script safely.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '<':
      case '>':
      case '&':
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// AppendFloat writes the shortest text that reads back as the same double:
// plain decimal notation (no ".0" on whole values) in the usual range, the
// exponent form for very large or very small magnitudes.
void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");  // JSON has no NaN or infinity
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (exp_form) {
    // "1e-07" -> "1e-7": a leading zero in a negative exponent adds nothing.
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
  }
  out.append(text);
}

template <typename T>
void AppendInt(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

void AppendValue(std::string& out, const Json& v, int indent, int depth) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out.append("null");
      return;
    case T::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case T::number_integer:
      AppendInt(out, v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      AppendInt(out, v.get<std::uint64_t>());
      return;
    case T::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case T::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case T::binary: {
      // Not produced by our code; written as the list of its bytes.
      Json arr = Json::array();
      for (auto b : v.get_binary()) arr.push_back(b);
      AppendValue(out, arr, indent, depth);
      return;
    }
    case T::array: {
      if (v.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) Newline(out, indent, depth + 1);
        AppendValue(out, e, indent, depth + 1);
      }
      if (indent >= 0) Newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case T::object: {
      if (v.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) Newline(out, indent, depth + 1);
        AppendString(out, key);
        out.append(indent >= 0 ? ": " : ":");
        AppendValue(out, e, indent, depth + 1);
      }
      if (indent >= 0) Newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

// ParseMessage turns the library's exception text into a short decoder
// message: "syntax error at byte 5: invalid literal; last read: 'tru'".
std::string ParseMessage(const nlohmann::json::parse_error& e, std::string_view text) {
  std::string what = e.what();
  // Drop the "[json.exception.parse_error.101] parse error at line 1,
  // column 5: " preamble and the parser-internal "while parsing value - ".
  if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
  if (auto p = what.find(": "); p != std::string::npos && what.starts_with("parse error"))
    what.erase(0, p + 2);
  if (auto p = what.find(" - "); p != std::string::npos && what.starts_with("syntax error"))
    what.erase(0, p + 3);
  if (e.byte > text.size() || what.find("unexpected end of input") != std::string::npos)
    return "unexpected end of JSON input";
  return "syntax error at byte " + std::to_string(e.byte) + ": " + what;
}

}  // namespace

std::string Dump(const Json& v, int indent) {
  std::string out;
  AppendValue(out, v, indent, 0);
  return out;
}

Expected<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(ParseMessage(e, text));
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

const Json* FindCI(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [k, v] : obj.items()) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(key[i]);
    if (same) return &v;
  }
  return nullptr;
}

std::string EscapeHTMLChars(std::string text) {
  size_t extra = 0;
  for (char c : text) extra += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  if (extra == 0) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (char c : text) {
    switch (c) {
      case '<':
        out.append("\\u003c");
        break;
      case '>':
        out.append("\\u003e");
        break;
      case '&':
        out.append("\\u0026");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace platform::json
