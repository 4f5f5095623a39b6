#pragma once
// A running slotsim for tests and benchmarks: started on free loopback ports
// with the units and device type asked for, stopped and started again on the
// same ports for reconnection tests, killed by the destructor. Small helpers
// call its HTTP API.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace testsupport {

class SlotsimProcess {
 public:
  struct Options {
    std::string units = "1-10";
    std::string device_type = "2Sub_4Count";
    int delay_ms = 0;
    double error_rate_percent = 0;
  };

  // Starts at once; throws when a port does not open in time.
  explicit SlotsimProcess(Options opts);
  SlotsimProcess() : SlotsimProcess(Options{}) {}
  ~SlotsimProcess();
  SlotsimProcess(const SlotsimProcess&) = delete;
  SlotsimProcess& operator=(const SlotsimProcess&) = delete;

  int ModbusPort() const { return modbus_port_; }
  int HTTPPort() const { return http_port_; }
  std::string BaseURL() const;

  // Stop sends SIGTERM and returns the exit status (-1 when it had to be
  // killed, 0 when it was not running); the output stays readable through
  // LastOutput until the next Start.
  int Stop();
  const std::string& LastOutput() const { return last_output_; }
  // Start runs it again on the same ports (a fresh device: power-on state).
  void Start();
  bool Running() const { return proc_ != nullptr; }
  std::string Output() const;

  // Get and Post return the answer body; they throw on a transport error or
  // a status other than 200.
  std::string Get(const std::string& path) const;
  std::string Post(const std::string& path, const std::string& body = "{}") const;

 private:
  Options opts_;
  int modbus_port_;
  int http_port_;
  std::unique_ptr<Process> proc_;
  std::string last_output_;
};

}  // namespace testsupport
