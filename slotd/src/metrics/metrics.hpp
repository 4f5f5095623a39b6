#pragma once
// slotd's Prometheus metrics, registered once in the process-wide registry in
// a fixed order and updated by the parts that own the measured activity.

#include "platform/metrics.hpp"

namespace slotd::metrics {

struct Metrics {
  platform::metrics::CounterVec& modbus_requests_total;              // ip, operation, status
  platform::metrics::HistogramVec& modbus_request_duration_seconds;  // ip, operation
  platform::metrics::GaugeVec& ptl_controller_online;                // ip
  platform::metrics::GaugeVec& ptl_units_active;                     // ip
  platform::metrics::Gauge& ptl_controllers_total;
  platform::metrics::CounterVec& ptl_button_events_total;            // ip, button_type
  platform::metrics::GaugeVec& ptl_bus_queue_length;                 // ip
  platform::metrics::HistogramVec& ptl_poll_cycle_duration_seconds;  // ip
  platform::metrics::CounterVec& api_requests_total;                 // method, path, status
  platform::metrics::CounterVec& ptl_unit_modbus_errors_total;       // ip, unit, operation
  platform::metrics::GaugeVec& ptl_unit_health_status;               // ip, unit
  platform::metrics::CounterVec& ptl_webhook_dropped_total;          // event
};

// Get registers the metrics on first use and returns them.
const Metrics& Get();

}  // namespace slotd::metrics
