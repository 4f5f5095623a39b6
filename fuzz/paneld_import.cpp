// paneld's display import (POST /displays/import): the first line is the
// request's Content-Type, the rest its body; the form's "file" part is read
// as CSV and every record offered to the registry.

#include <set>

#include "fuzz/target.hpp"
#include "paneld/src/api/import.hpp"

FUZZ_TARGET(paneld_import) {
  auto nl = data.find('\n');
  if (nl == std::string_view::npos) return;
  platform::http::Request req;
  req.method = "POST";
  req.headers.Set("Content-Type", data.substr(0, nl));
  req.body = std::string(data.substr(nl + 1));
  auto file = paneld::api::MultipartFile(req, "file", paneld::api::kImportBodyLimit);
  if (!file) return;
  std::set<std::string> known;
  auto r = paneld::api::ImportDisplays(*file, [&](const std::string& ip, int64_t port) {
    FUZZ_CHECK(paneld::api::ValidIP(ip));
    FUZZ_CHECK(port >= 1 && port <= 65535);
    return known.insert(ip + ":" + std::to_string(port)).second;
  });
  FUZZ_CHECK(r.added.size() <= paneld::api::kImportMaxRows);
}
