#pragma once
// RouteList: the routes a router serves, for API documents and their tests.

#include <string>
#include <utility>
#include <vector>

#include "platform/http.hpp"

namespace platform::http {

// RouteList gives every registered route as (method, pattern), the method as
// registered ("" for any), sorted.
std::vector<std::pair<std::string, std::string>> RouteList(const Router& router);

}  // namespace platform::http
