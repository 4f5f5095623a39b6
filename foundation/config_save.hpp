#pragma once
// Writing a configuration document back to its file: one key replaced while
// every other key keeps its text, or a whole new document. Output: top-level
// keys in ascending byte order, four-space indent, '<' '>' '&' inside
// strings as \u003c \u003e \u0026, one trailing newline. The file is replaced
// through a temporary file and a rename, and the saves of one process are
// serialised by one lock, so two saves never interleave and a reader never
// sees half a document.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.hpp"

namespace foundation::config {

using platform::Expected;

struct SaveOptions {
  // towerd: the file ends with permission 0600 even when it was more open.
  // Otherwise a new file gets 0644 and an existing file keeps its mode.
  bool owner_only = false;
  // Context wrapped around write failures ("write config" in paneld); empty
  // returns them unwrapped.
  std::string write_error_context;
};

// SaveKey replaces the top-level member `key` of the JSON object stored at
// path with `value` (adding it when absent). An empty path is a successful
// no-op. Errors: "read config: %w", "parse config: %w", then write errors
// per SaveOptions; on any error the file is left as it was.
Expected<void> SaveKey(const std::string& path, std::string_view key,
                       const nlohmann::ordered_json& value, const SaveOptions& opts = {});

// SaveDocument writes a new document made of exactly these members (the file
// is not read first). An empty path is a successful no-op.
Expected<void> SaveDocument(
    const std::string& path,
    const std::vector<std::pair<std::string, nlohmann::ordered_json>>& members,
    const SaveOptions& opts = {});

// Building blocks, exposed for tests and for other writers of JSON files.

// SplitObject splits the text of a valid JSON object into its members:
// decoded key -> the member's raw value text. Of duplicate keys the last
// wins, as when decoding.
Expected<std::map<std::string, std::string>> SplitObject(std::string_view text);

// CompactRaw removes insignificant white space from valid JSON text and
// escapes '<' '>' '&' (and U+2028, U+2029) inside strings; every other token
// keeps its exact text.
std::string CompactRaw(std::string_view text);

// IndentJSON re-indents compact JSON text: one member or element per line,
// `indent` per level, ": " after keys, empty objects and arrays kept as {} and
// []. No trailing newline.
std::string IndentJSON(std::string_view compact, std::string_view indent);

// EncodeMembers joins members (already compact raw values) into one object
// with sorted keys, indented by four spaces, plus a trailing newline.
std::string EncodeMembers(const std::map<std::string, std::string>& members);

}  // namespace foundation::config
