#pragma once
// The bodies of the demo and diagnostic programs. Each runs until its demo
// is stopped or, for the few that end by themselves, until it is done.

#include <string_view>
#include <vector>

#include "slotd/src/scenario/demo.hpp"
#include "slotd/src/scenario/engine.hpp"

namespace slotd::scenario::demo {

// Unit by unit, through the single-unit apply hook.
void RunningLight(DemoRun& r);
void Rainbow(DemoRun& r);
void Wave(DemoRun& r);
void Blink(DemoRun& r);
void ShowIDs(DemoRun& r);
void Random(DemoRun& r);
void Countdown(DemoRun& r);
void Alternating(DemoRun& r);
void Firmware(DemoRun& r);

// Whole frames, through the controller apply hook.
void WaveApply(DemoRun& r);
void RainbowApply(DemoRun& r);
void PulseApply(DemoRun& r);
void CascadeApply(DemoRun& r);
void ConvergeApply(DemoRun& r);

// Diagnostics: they measure the apply path and record their figures.
void StressApply(DemoRun& r);
void OutOfOrderTest(DemoRun& r);
void MultiControllerBurst(DemoRun& r);

// Frame helpers shared by the whole-controller programs.
ApplyUnitDesc Lit(int64_t unit, int64_t number, std::string_view color);
ApplyUnitDesc Dark(int64_t unit);
// DarkFrame: one inactive description per unit.
std::vector<ApplyUnitDesc> DarkFrame(const std::vector<int64_t>& units);
// ConvergeFrame draws "converge_apply" for n units, target place t, step s:
// the target in red and two three-unit comets running towards it.
std::vector<ApplyUnitDesc> ConvergeFrame(const std::vector<int64_t>& units, size_t t, int64_t s);

}  // namespace slotd::scenario::demo
