#pragma once
// JSON text the way every API answer needs it. Values are built with
// nlohmann::json in source files (keep nlohmann out of widely included
// headers: include "platform/json_fwd.hpp" for declarations).
//
// Dump rules: member order as inserted (ordered_json), '<' '>' '&' inside
// strings written as \u003c \u003e \u0026, whole-valued floats without ".0",
// non-ASCII written as UTF-8. Indent < 0: compact.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/json_fwd.hpp"

namespace platform::json {

using Json = nlohmann::ordered_json;

std::string Dump(const Json& v, int indent = -1);

// Parse a document; errors read like the decoder's message
// ("syntax error at byte 5: ..." style, short and without type names).
Expected<Json> Parse(std::string_view text);

// FindCI looks up an object member by key without regard to ASCII case
// (exact match wins); nullptr when absent.
const Json* FindCI(const Json& obj, std::string_view key);

// EscapeHTMLChars post-processes dumped JSON text: <, >, & -> \u003c ...
std::string EscapeHTMLChars(std::string text);

}  // namespace platform::json
