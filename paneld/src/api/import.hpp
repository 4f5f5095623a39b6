#pragma once
// The display list import: a CSV file (IP, optional port per line) from a
// multipart form.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

namespace paneld::api {

inline constexpr size_t kImportBodyLimit = 2 * 1024 * 1024;
// One import adds at most this many displays; later records are reported
// in "errors" and not added.
inline constexpr size_t kImportMaxRows = 1000;

// MultipartFile returns the content of the form field `field`; nullopt for a
// body over the limit, a body that is not a multipart form or no such field.
std::optional<std::string> MultipartFile(const platform::http::Request& req, std::string_view field,
                                         size_t limit);

struct ImportResult {
  std::vector<std::string> added, skipped, errors;
};

// ImportDisplays reads the CSV text and hands every valid record to add
// (false: already registered).
ImportResult ImportDisplays(std::string_view text,
                            const std::function<bool(const std::string& ip, int64_t port)>& add);

bool ValidIP(const std::string& s);

}  // namespace paneld::api
