/*
 * Turns an uploaded display list into calls of a callback that registers each address.
 * MultipartFile takes the CSV text out of the form, and ImportDisplays checks its records one by
 * one and hands the good ones on. A bad record becomes a message and does not stop the rest, so
 * one import can add, skip and report at the same time.
 */
#include "paneld/src/api/import.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cctype>

#include "foundation/config_source.hpp"
#include "paneld/src/config/address.hpp"
#include "paneld/src/config/config.hpp"
#include "platform/csv.hpp"
#include "platform/multipart.hpp"

namespace paneld::api {

// The buffer has the size of an IPv6 address, so it holds either family; the parsed bytes are
// dropped.
bool ValidIP(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<std::string> MultipartFile(const platform::http::Request& req, std::string_view field,
                                         size_t limit) {
  if (req.body.size() > limit) return std::nullopt;
  auto boundary = platform::multipart::BoundaryOf(req.headers.Get("Content-Type"));
  if (!boundary) return std::nullopt;
  auto parts = platform::multipart::Parse(req.body, *boundary);
  if (!parts) return std::nullopt;
  // The first part with the name wins; later ones of the same name are ignored.
  for (auto& p : *parts)
    if (p.name == field) return std::move(p.body);
  return std::nullopt;
}

namespace {

std::string trimSpaces(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

ImportResult ImportDisplays(std::string_view text,
                            const std::function<bool(const std::string&, int64_t)>& add) {
  ImportResult res;
  // Drops a UTF-8 byte order mark. Left in front of the first address, it would make that address
  // invalid, and record 1 would then pass for a header and vanish without a message.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto records = platform::csv::ReadAll(text);
  size_t accepted = 0;
  for (size_t k = 0; k < records.size(); ++k) {
    // Counts records from 1, including the blank and refused ones.
    const size_t n = k + 1;
    const auto& rec = records[k];
    if (!rec.error.empty()) {
      res.errors.push_back(fmt::format("line {}: {}", n, rec.error));
      continue;
    }
    std::string ip = rec.fields.empty() ? "" : trimSpaces(rec.fields[0]);
    if (ip.empty()) continue;
    if (!ValidIP(ip)) {
      // Only record 1 is forgiven: "ip,port" there is passed over silently, while the same text in
      // record 2 is an error.
      if (n == 1) continue;  // a header line
      res.errors.push_back(fmt::format("line {}: invalid IP '{}'", n, ip));
      continue;
    }
    // Done before add, so two spellings of one address reach it as the same string.
    ip = config::NormalizeIP(ip);
    int64_t port = config::kDefaultModbusPort;
    if (rec.fields.size() > 1) {
      std::string p = trimSpaces(rec.fields[1]);
      // An empty port field means the default port, just like a missing one.
      if (!p.empty()) {
        auto v = foundation::config::ParseDecimal(p);
        if (!v || *v < 1 || *v > 65535) {
          res.errors.push_back(fmt::format("line {}: invalid port '{}'", n, p));
          continue;
        }
        port = *v;
      }
    }
    // Tested after the other checks, so bad records use up none of the limit. Records that add
    // turns down do count.
    if (accepted == kImportMaxRows) {
      res.errors.push_back(
          fmt::format("line {}: too many displays in one import (max {})", n, kImportMaxRows));
      continue;
    }
    ++accepted;
    if (add(ip, port))
      res.added.push_back(ip);
    else
      res.skipped.push_back(ip);
  }
  return res;
}

}  // namespace paneld::api
