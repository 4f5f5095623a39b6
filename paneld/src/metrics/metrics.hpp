#pragma once
// paneld's Prometheus metrics, registered once in the process-wide registry
// in a fixed order and updated by the parts that own the measured activity.

#include "platform/metrics.hpp"

namespace paneld::metrics {

struct Metrics {
  platform::metrics::CounterVec& modbus_requests_total;              // ip, operation, status
  platform::metrics::HistogramVec& modbus_request_duration_seconds;  // ip, operation
  platform::metrics::GaugeVec& display_online;                       // ip
  platform::metrics::GaugeVec& display_ping_ms;                      // ip
  platform::metrics::Gauge& displays_total;
  platform::metrics::CounterVec& api_requests_total;  // method, path, status
};

// Get registers the metrics on first use and returns them.
const Metrics& Get();

}  // namespace paneld::metrics
