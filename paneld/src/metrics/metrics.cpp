#include "paneld/src/metrics/metrics.hpp"

#include "foundation/api.hpp"

namespace paneld::metrics {

namespace pm = platform::metrics;

namespace {

Metrics Register(pm::Registry& r) {
  // Members are initialised in declaration order, which is the order of
  // registration and so of the exposition.
  return Metrics{
      r.NewCounterVec("modbus_requests_total", "Total number of Modbus requests",
                      {"ip", "operation", "status"}),
      r.NewHistogramVec("modbus_request_duration_seconds", "Duration of Modbus requests in seconds",
                        {"ip", "operation"}),
      r.NewGaugeVec("display_online", "Whether a display is online (1) or offline (0)", {"ip"}),
      r.NewGaugeVec("display_ping_ms", "Display ping latency in milliseconds", {"ip"}),
      r.NewGauge("displays_total", "Total number of configured displays"),
      foundation::api::RequestCounter(r),
  };
}

}  // namespace

const Metrics& Get() {
  static const Metrics m = Register(pm::Registry::Default());
  return m;
}

}  // namespace paneld::metrics
