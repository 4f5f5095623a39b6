/*
 * Registers slotd's metrics in the default registry on the first call of Get and hands out the
 * same table of references from then on. The API request counter is the exception in how it is
 * made: foundation::api supplies it from the same registry.
 */
#include "slotd/src/metrics/metrics.hpp"

#include "foundation/api.hpp"

namespace slotd::metrics {

namespace pm = platform::metrics;

namespace {

// The braces fill Metrics by position, not by name. Neighbours such as ptl_controller_online and
// ptl_units_active share a type, so swapping them here or in the struct alone still compiles and
// sends updates to the wrong metric. Histogram bounds are upper limits in seconds: a request of
// 0.03 s first counts in the 0.05 bucket.
Metrics Register(pm::Registry& r) {
  // Members are initialised in declaration order, which is the order of
  // registration and so of the exposition.
  return Metrics{
      r.NewCounterVec("modbus_requests_total", "Total number of Modbus requests",
                      {"ip", "operation", "status"}),
      r.NewHistogramVec("modbus_request_duration_seconds", "Duration of Modbus requests in seconds",
                        {"ip", "operation"},
                        {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}),
      r.NewGaugeVec("ptl_controller_online", "Whether a controller is online (1) or offline (0)",
                    {"ip"}),
      r.NewGaugeVec("ptl_units_active", "Number of active PTL units per controller", {"ip"}),
      r.NewGauge("ptl_controllers_total", "Total number of configured controllers"),
      r.NewCounterVec("ptl_button_events_total", "Total number of button press events detected",
                      {"ip", "button_type"}),
      r.NewGaugeVec("ptl_bus_queue_length", "Number of pending commands in the bus scheduler queue",
                    {"ip"}),
      r.NewHistogramVec("ptl_poll_cycle_duration_seconds",
                        "Duration of a full poll cycle per controller", {"ip"},
                        {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10}),
      foundation::api::RequestCounter(r),
      r.NewCounterVec("ptl_unit_modbus_errors_total", "Total Modbus errors per PTL unit",
                      {"ip", "unit", "operation"}),
      r.NewGaugeVec("ptl_unit_health_status",
                    "Health status of a PTL unit: 0=ok, 1=degraded, 2=unreachable", {"ip", "unit"}),
      r.NewCounterVec("ptl_webhook_dropped_total",
                      "Webhook posts dropped because their target's queue was full", {"event"}),
  };
}

}  // namespace

const Metrics& Get() {
  // The language runs this initialiser once even when several threads arrive together, so no
  // metric is registered twice.
  static const Metrics m = Register(pm::Registry::Default());
  return m;
}

}  // namespace slotd::metrics
