#pragma once
// ConsolePage assembles a service's console page from its parts. The page's
// source names each script and stylesheet by file, as a page split into
// files would (<script src="tab-overview.js"></script>,
// <link rel="stylesheet" href="console.css">); the page served puts every
// named part in place, so the console is one answer and needs no routes
// beyond "/". The shared console script and stylesheet (console.js,
// console.css) are always among the parts.

#include <initializer_list>
#include <string>
#include <string_view>

namespace foundation::web {

struct Part {
  std::string_view name;  // as the page names it: "tab-overview.js"
  std::string_view text;
};

// ConsolePage throws std::logic_error when the page names a part it was
// not given, or a part would end its own element early: both are faults of
// the build, found when the service starts.
std::string ConsolePage(std::string_view html, std::initializer_list<Part> parts = {});

}  // namespace foundation::web
