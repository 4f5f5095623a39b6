/*
 * Builds the metric set on the first call of Get and hands later callers the same object, whose
 * references point to metrics held by the registry.
 */
#include "towerd/src/metrics/metrics.hpp"

#include "foundation/api.hpp"

namespace towerd::metrics {

const Metrics& Get() {
  // A function-local static is initialised once even when threads race for the first call.
  static const Metrics m = [] {
    auto& r = platform::metrics::Registry::Default();
    // Filled by position, so the order must match the fields of Metrics.
    return Metrics{
        r.NewCounterVec("relay_requests_total", "Total number of HTTP requests to relay devices",
                        {"ip", "operation", "status"}),
        r.NewHistogramVec("relay_request_duration_seconds",
                          "Duration of relay HTTP requests in seconds", {"ip", "operation"}),
        r.NewGaugeVec("relay_online", "Whether a relay is online (1) or offline (0)", {"ip"}),
        r.NewGaugeVec("relay_ping_ms", "Relay ping latency in milliseconds", {"ip"}),
        r.NewGauge("relays_total", "Total number of configured relays"),
        r.NewGauge("lighthouses_total", "Total number of configured lighthouses"),
        foundation::api::RequestCounter(r),
        foundation::api::RequestDuration(r),
    };
  }();
  return m;
}

}  // namespace towerd::metrics
