#pragma once
// JSON answers: the one way every program writes a JSON body into a
// response, and the error body built on it. They live in platform::json, not
// beside Response in platform::http, so that argument-dependent lookup never
// pits them against a program's own WriteJSON of the same shape.

#include <string_view>

#include "platform/http.hpp"
#include "platform/json_fwd.hpp"

namespace platform::json {

// WriteJSON sets Content-Type "application/json" and the status, and writes
// the value as json::Dump does ('<' '>' '&' escaped, member order kept)
// followed by one newline.
void WriteJSON(http::Response& res, int status, const Json& value);

// WriteError answers {"<key>": message} through WriteJSON; the key is
// "error" unless a program's convention names another.
void WriteError(http::Response& res, int status, std::string_view message,
                std::string_view key = "error");

}  // namespace platform::json
