#pragma once
// The console page, its scripts and the API document, embedded at build
// time; ConsolePage puts the scripts into the page.

#include <string>
#include <string_view>

extern const std::string_view slotd_index_html;
extern const std::string_view slotd_openapi_yaml;

namespace slotd::api {

// ConsolePage is the page served at "/": the page with the console's shared
// script and stylesheet and slotd's own scripts in place.
std::string ConsolePage();

}  // namespace slotd::api
