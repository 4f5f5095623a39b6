#pragma once
// towerd's Prometheus metrics, registered once in the process-wide registry.

#include "platform/metrics.hpp"

namespace towerd::metrics {

struct Metrics {
  platform::metrics::CounterVec& relay_requests_total;              // ip, operation, status
  platform::metrics::HistogramVec& relay_request_duration_seconds;  // ip, operation
  platform::metrics::GaugeVec& relay_online;                        // ip
  platform::metrics::GaugeVec& relay_ping_ms;                       // ip
  platform::metrics::Gauge& relays_total;
  platform::metrics::Gauge& lighthouses_total;
  platform::metrics::CounterVec& api_requests_total;              // method, path, status
  platform::metrics::HistogramVec& api_request_duration_seconds;  // method, path
};

// Get registers the metrics on first use and returns them.
const Metrics& Get();

}  // namespace towerd::metrics
