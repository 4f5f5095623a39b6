#pragma once
// A display's address is its key everywhere (registry, worker, Redis keys,
// routes), so one display must have one spelling: NormalizeIP gives the
// canonical text of an IP address. An IPv4-mapped IPv6 address becomes the
// IPv4 address it carries (::ffff:127.0.0.1 is 127.0.0.1), IPv6 addresses
// take their shortest lower-case form; text that is not an address comes
// back unchanged.

#include <string>
#include <string_view>

namespace paneld::config {

std::string NormalizeIP(std::string_view text);

}  // namespace paneld::config
