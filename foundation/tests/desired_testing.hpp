#pragma once
// Keys and states of one test device for the desired-state tests.

#include <cstdint>
#include <string>

#include "foundation/desired_state.hpp"

namespace desiredtest {

inline foundation::desired::Keys KeysFor(const std::string& id) {
  return {.gen = "dev:" + id + ":gen",
          .desired = "dev:" + id + ":desired",
          .applied = "dev:" + id + ":applied",
          .sync_channel = "dev:sync",
          .applied_channel = "dev:applied:" + id,
          .id = id};
}

inline foundation::desired::MakeState Text(std::string text) {
  return [text](int64_t g) {
    return R"({"text":")" + text + R"(","generation":)" + std::to_string(g) + "}";
  };
}

}  // namespace desiredtest
