/*
 * Turns the body of a state request into a DesiredState and checks its values. DecodePutState
 * deals with JSON and member types only, and refuses the body as a whole. ValidatePutState then
 * looks at the decoded values and collects one entry per bad field, which ValidationBody turns
 * into the JSON answer. Decoding has to come first, since validation works on the finished state.
 */
#include "paneld/src/api/validate.hpp"

#include <fmt/format.h>

#include "paneld/src/display/registers.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace paneld::api {

using platform::json::Json;

namespace {

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; other characters pass through as
// they are.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// A member that is absent or null keeps the default of DesiredState, so {"on": true} is a complete
// body. The generation is not read from the body; applyDesiredStates sets it later.
std::optional<display::DesiredState> DecodePutState(std::string_view body) {
  auto p = platform::json::Parse(body);
  if (!p || !p->is_object()) return std::nullopt;
  display::DesiredState s;
  // The helpers below cannot return from the function, so they clear this flag on a wrong type; it
  // is tested once after the last member.
  bool ok = true;
  auto str = [&](const char* k, std::string& out) {
    const Json* v = platform::json::FindCI(*p, k);
    if (!v || v->is_null()) return;
    if (!v->is_string()) {
      ok = false;
      return;
    }
    out = v->get<std::string>();
  };
  auto num = [&](const char* k, int64_t& out) {
    const Json* v = platform::json::FindCI(*p, k);
    if (!v || v->is_null()) return;
    if (!v->is_number_integer()) {
      ok = false;
      return;
    }
    out = v->get<int64_t>();
  };
  if (const Json* v = platform::json::FindCI(*p, "on"); v && !v->is_null()) {
    if (!v->is_boolean()) return std::nullopt;
    s.on = v->get<bool>();
  }
  // The table of text fields drives this loop through member pointers, so a field added there is
  // decoded with no change here.
  for (const auto& f : display::TextFields()) str(f.key, s.*f.member);
  num("brightness", s.brightness);
  num("auto_clear_seconds", s.auto_clear_seconds);
  if (!ok) return std::nullopt;
  return s;
}

// The checks do not stop one another: a top text of nine letters together with brightness 11 gives
// two entries, in the order of the checks. An empty result means the state is valid.
std::vector<FieldError> ValidatePutState(const display::DesiredState& s) {
  std::vector<FieldError> errs;
  auto text = [&](const char* field, const std::string& v, size_t limit) {
    // Counts characters, not bytes: a six-letter Cyrillic word takes 12 bytes in UTF-8 but still
    // fits the limit of 8.
    size_t n = display::CodePoints(v);
    if (n > limit) {
      errs.push_back({field, fmt::format("max {} characters, got {}", limit, n),
                      fmt::format("max {} символов", limit)});
      return;
    }
    // A character the display has no code for would fail every write.
    for (size_t k = 0; k < v.size();) {
      size_t len = platform::utf8::SeqLen(v, k);
      // A length of 0 means no valid sequence starts here; stepping one byte keeps the loop
      // moving.
      if (len == 0) len = 1;
      std::string_view ch(v.data() + k, len);
      k += len;
      if (display::EncodePair(ch)) continue;
      // A byte that is not UTF-8 is named by its value, so the answer stays valid JSON.
      std::string shown = len == 1 && static_cast<unsigned char>(ch[0]) >= 0x80
                              ? fmt::format("byte 0x{:02X}", static_cast<unsigned char>(ch[0]))
                              : "character " + quote(ch);
      errs.push_back({field, fmt::format("line {}: {} cannot be shown", field, shown),
                      "кириллица, латиница, цифры"});
      // Stops at the first such character, so a text adds at most one entry.
      return;
    }
  };
  text("text_top", s.text_top, 8);
  text("text_middle", s.text_middle, 13);
  text("text_bottom", s.text_bottom, 13);
  // Built once, as the colour check below uses the same list for all four fields.
  std::string names;
  for (const auto& n : display::ColorNames()) names += (names.empty() ? "" : ", ") + n;
  auto color = [&](const char* field, const std::string& v) {
    if (!display::ValidColor(v))
      errs.push_back({field, fmt::format("unknown color {}", quote(v)),
                      fmt::format("valid: {} (or integer 1-7)", names)});
  };
  color("color", s.color);
  color("color_top", s.color_top);
  color("color_middle", s.color_middle);
  color("color_bottom", s.color_bottom);
  if (s.brightness < 0 || s.brightness > 10)
    errs.push_back({"brightness", fmt::format("must be 1-10, got {}", s.brightness), "5"});
  // Both ends are allowed: 0 and 3600 pass, 3601 is an error.
  if (s.auto_clear_seconds < 0 || s.auto_clear_seconds > 3600)
    errs.push_back(
        {"auto_clear_seconds", fmt::format("must be 0-3600, got {}", s.auto_clear_seconds), "10"});
  return errs;
}

Json ValidationBody(const std::vector<FieldError>& errors) {
  Json fields = Json::array();
  for (const auto& e : errors) {
    Json f = Json::object();
    f["field"] = e.field;
    f["message"] = e.message;
    if (!e.example.empty()) f["example"] = e.example;
    fields.push_back(std::move(f));
  }
  return Json{{"error", "validation failed"}, {"fields", fields}};
}

}  // namespace paneld::api
