#pragma once
// The console page, embedded at build time.

#include <string_view>

extern const std::string_view paneld_index_html;
