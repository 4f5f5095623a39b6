#pragma once
// The state routes' request body and its validation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paneld/src/display/state.hpp"
#include "platform/json_fwd.hpp"

namespace paneld::api {

struct FieldError {
  std::string field;
  std::string message;
  std::string example;
};

// DecodePutState reads the body (members matched without regard to case);
// nullopt when it is not a JSON object of the right member types.
std::optional<display::DesiredState> DecodePutState(std::string_view body);

// ValidatePutState checks the lengths, colours, brightness and auto-clear
// range, and that every text can be shown (code page 866).
std::vector<FieldError> ValidatePutState(const display::DesiredState& s);

platform::json::Json ValidationBody(const std::vector<FieldError>& errors);

}  // namespace paneld::api
