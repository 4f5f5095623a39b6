#pragma once
// JSON answers: the one way every program writes a JSON body into a
// response, and the error body built on it.

#include <string_view>

#include "platform/http.hpp"
#include "platform/json_fwd.hpp"

namespace platform::http {

// WriteJSON sets Content-Type "application/json" and the status, and writes
// the value as json::Dump does ('<' '>' '&' escaped, member order kept)
// followed by one newline.
void WriteJSON(Response& res, int status, const json::Json& value);

// WriteError answers {"<key>": message} through WriteJSON; the key is
// "error" unless a program's convention names another.
void WriteError(Response& res, int status, std::string_view message,
                std::string_view key = "error");

}  // namespace platform::http
