#pragma once
// Reading a multipart/form-data body (RFC 7578): the parts with their field
// names, file names and contents.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::multipart {

struct Part {
  std::string name;      // form field name
  std::string filename;  // empty for a plain field
  std::string content_type;
  std::string body;
};

// BoundaryOf reads the boundary parameter of a multipart/form-data
// Content-Type; nullopt for any other type.
std::optional<std::string> BoundaryOf(std::string_view content_type);

// Parse splits the body; nullopt when it is not a well-formed multipart body
// with that boundary.
std::optional<std::vector<Part>> Parse(std::string_view body, std::string_view boundary);

}  // namespace platform::multipart
