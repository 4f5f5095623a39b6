#pragma once
// The "access" member of a service's configuration and the file that
// ACCESS_FILE names, which holds the same object so that the token digests
// need not sit in the main document:
//
//   {"tokens": [{"name": "wms", "sha256": "<64 hex digits>", "role": "operator"}],
//    "metrics_need_token": false}

#include "foundation/access.hpp"
#include "platform/json_fwd.hpp"

namespace foundation::access {

// DecodeSettings reads the object; names must be unique and non-empty,
// digests 64 hex digits, roles "viewer", "operator" or "admin". Errors name
// the entry ("tokens[1]: role: unknown role \"root\"").
Expected<Settings> DecodeSettings(const platform::json::Json& v);

// DecodeInto decodes the member into s, for a configuration field table.
Expected<void> DecodeInto(Settings& s, const platform::json::Json& v);

// ApplyAccessFile: when ACCESS_FILE is set, the object in that file replaces
// the settings. Errors read "access file: %w".
Expected<void> ApplyAccessFile(Settings& s);

// ToJson writes the settings back as DecodeSettings reads them.
platform::json::Json ToJson(const Settings& s);

// EntryJson: one token's configuration entry.
platform::json::Json EntryJson(const Token& t);

}  // namespace foundation::access
