#pragma once
// The console page and the API document, embedded at build time.

#include <string_view>

extern const std::string_view slotd_index_html;
extern const std::string_view slotd_openapi_yaml;
