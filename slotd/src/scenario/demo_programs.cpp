#include "slotd/src/scenario/demo_programs.hpp"

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace slotd::scenario::demo {

namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

ptl::DesiredState On(int64_t number, std::string_view color) {
  return {true, number, 0, std::string(color)};
}
const ptl::DesiredState kOff{};

std::string_view Palette(size_t i) { return kPalette[i % kPalette.size()]; }

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}
size_t Uniform(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(Rng()); }

void AllOn(DemoRun& r, int64_t number, std::string_view color) {
  for (int64_t u : r.Units()) (void)r.Apply(u, On(number, color));
}
void AllOff(DemoRun& r) {
  for (int64_t u : r.Units()) (void)r.Apply(u, kOff);
}
// Hold keeps what is shown until the demo is stopped.
void Hold(DemoRun& r) { r.Ctx().Wait(); }

// Frames runs a whole-controller program: frame f = 0, 1, ... is drawn and
// applied, then the period passes, until the demo is stopped.
template <typename Draw>
void Frames(DemoRun& r, std::string_view name, platform::Duration period, Draw draw) {
  if (!r.CanApplyController()) {
    log::Warn(fmt::format("{}: applyCtrlFn not set", name));
    return;
  }
  for (int64_t f = 0; !r.Stopped(); ++f) {
    (void)r.ApplyController(r.IP(), draw(f));
    if (!r.Wait(period)) return;
  }
}

}  // namespace

ApplyUnitDesc Lit(int64_t unit, int64_t number, std::string_view color) {
  return {unit, true, number, 0, std::string(color)};
}
ApplyUnitDesc Dark(int64_t unit) { return {unit, false, 0, 0, ""}; }

std::vector<ApplyUnitDesc> DarkFrame(const std::vector<int64_t>& units) {
  std::vector<ApplyUnitDesc> out;
  out.reserve(units.size());
  for (int64_t u : units) out.push_back(Dark(u));
  return out;
}

void RunningLight(DemoRun& r) {
  const auto& units = r.Units();
  for (;;)
    for (size_t i = 0; i < units.size(); ++i) {
      if (r.Stopped()) return;
      (void)r.Apply(units[i], On(int64_t(i) + 1, "Green"));
      r.Wait(50ms);
      (void)r.Apply(units[i], kOff);
    }
}

void Rainbow(DemoRun& r) {
  const auto& units = r.Units();
  for (size_t k = 0; !r.Stopped(); ++k) {
    for (size_t i = 0; i < units.size(); ++i)
      (void)r.Apply(units[i], On(int64_t(i) + 1, Palette(k + i)));
    r.Wait(150ms);
  }
}

void Wave(DemoRun& r) {
  const auto& units = r.Units();
  for (;;) {
    for (size_t i = 0; i < units.size(); ++i) {
      if (r.Stopped()) return;
      (void)r.Apply(units[i], On(int64_t(i) + 1, "Blue"));
      r.Wait(35ms);
    }
    for (size_t i = units.size(); i-- > 0;) {
      if (r.Stopped()) return;
      (void)r.Apply(units[i], kOff);
      r.Wait(35ms);
    }
  }
}

void Blink(DemoRun& r) {
  for (size_t phase = 0; !r.Stopped(); ++phase) {
    if (phase % 2 == 0)
      AllOn(r, 8888, Palette(phase / 2));
    else
      AllOff(r);
    r.Wait(200ms);
  }
}

void ShowIDs(DemoRun& r) {
  for (int64_t u : r.Units()) {
    if (r.Stopped()) return;
    (void)r.Apply(u, On(u, "Cyan"));
  }
  Hold(r);
}

void Random(DemoRun& r) {
  const auto& units = r.Units();
  while (!r.Stopped()) {
    const int64_t unit = units[Uniform(units.size())];
    const auto color = Palette(Uniform(kPalette.size()));
    const int64_t number = 1 + int64_t(Uniform(9999));
    (void)r.Apply(unit, On(number, color));
    r.Wait(50ms + std::chrono::milliseconds(Uniform(150)));
    (void)r.Apply(unit, kOff);
  }
}

void Countdown(DemoRun& r) {
  for (int64_t n = 10; n >= 0; --n) {
    if (r.Stopped()) return;
    AllOn(r, n, "Yellow");
    r.Wait(1s);
  }
  for (int phase = 1; phase <= 6; ++phase) {
    if (r.Stopped()) return;
    if (phase % 2 == 1)
      AllOn(r, 0, "Green");
    else
      AllOff(r);
    r.Wait(300ms);
  }
}

void Alternating(DemoRun& r) {
  const auto& units = r.Units();
  for (size_t k = 0; !r.Stopped(); ++k) {
    const auto color = Palette((k + 1) / 2);
    for (size_t i = 0; i < units.size(); ++i) {
      const size_t position = i + 1;
      // Even phases light the even positions, odd phases the odd ones.
      if (position % 2 == k % 2)
        (void)r.Apply(units[i], On(int64_t(position), color));
      else
        (void)r.Apply(units[i], kOff);
    }
    r.Wait(300ms);
  }
}

void Firmware(DemoRun& r) {
  for (int64_t u : r.Units()) {
    if (r.Stopped()) return;
    (void)r.Apply(u, On(r.ReadVersion(u), "White"));
  }
  Hold(r);
}

void WaveApply(DemoRun& r) {
  const auto& units = r.Units();
  const int64_t n = int64_t(units.size());
  Frames(r, "demoWaveApply", 60ms, [&](int64_t f) {
    const int64_t h = f % n;
    const auto color = Palette(size_t(f / n));
    std::vector<ApplyUnitDesc> frame;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t a = std::abs(i - h);
      const int64_t d = std::min(a, n - a);
      frame.push_back(d <= 3 ? Lit(units[i], d + 1, color) : Dark(units[i]));
    }
    return frame;
  });
}

void RainbowApply(DemoRun& r) {
  const auto& units = r.Units();
  Frames(r, "demoRainbowApply", 150ms, [&](int64_t f) {
    std::vector<ApplyUnitDesc> frame;
    for (size_t i = 0; i < units.size(); ++i)
      frame.push_back(Lit(units[i], int64_t(i) + 1, Palette(size_t(f) + i)));
    return frame;
  });
}

void PulseApply(DemoRun& r) {
  const auto& units = r.Units();
  int64_t level = 0;
  size_t color = 0;
  bool rising = true;
  Frames(r, "demoPulseApply", 50ms, [&](int64_t) {
    std::vector<ApplyUnitDesc> frame;
    for (int64_t u : units) frame.push_back(Lit(u, level, Palette(color)));
    // 0, 3, ..., 96, 99, 96, ..., 3, then 0 in the next colour.
    if (rising) {
      level = level + 3 > 98 ? 99 : level + 3;
      rising = level != 99;
    } else if ((level -= 3) <= 0) {
      level = 0;
      color = (color + 1) % kPalette.size();
      rising = true;
    }
    return frame;
  });
}

void CascadeApply(DemoRun& r) {
  const auto& units = r.Units();
  const int64_t n = int64_t(units.size());
  static constexpr std::string_view kColors[] = {"Red", "Green", "Blue"};
  Frames(r, "demoCascadeApply", 80ms, [&](int64_t f) {
    auto frame = DarkFrame(units);
    for (int64_t i = 0; i < 3; ++i) {
      const int64_t c = (f + i * (n / 3)) % n;
      for (int64_t p : {c, (c + 1) % n}) frame[p] = Lit(units[p], i + 1, kColors[i]);
    }
    return frame;
  });
}

std::vector<ApplyUnitDesc> ConvergeFrame(const std::vector<int64_t>& units, size_t t, int64_t s) {
  const int64_t n = int64_t(units.size());
  const int64_t target = int64_t(t);
  auto frame = DarkFrame(units);
  frame[t] = Lit(units[t], 0, "Red");
  auto comet = [](int64_t i) { return i == 0 ? "Cyan" : "Blue"; };
  // Places are taken modulo the side's length, so a side shorter than the
  // comet wraps onto itself instead of reaching past its end.
  auto wrap = [](int64_t v, int64_t m) { return ((v % m) + m) % m; };
  if (target > 0)
    for (int64_t i = 0; i < 3; ++i) {
      const int64_t p = wrap(s % target - i, target);
      frame[p] = Lit(units[p], i + 1, comet(i));
    }
  const int64_t b = n - target - 1;
  if (b > 0)
    for (int64_t i = 0; i < 3; ++i) {
      const int64_t e = wrap((b - 1) - s % b + i, b);
      frame[target + 1 + e] = Lit(units[target + 1 + e], i + 1, comet(i));
    }
  return frame;
}

void ConvergeApply(DemoRun& r) {
  if (!r.CanApplyController()) {
    log::Warn("demoConvergeApply: applyCtrlFn not set");
    return;
  }
  const auto& units = r.Units();
  if (units.size() < 3) return;
  constexpr auto kTick = 120ms;
  size_t target = Uniform(units.size());
  int64_t step = 0;
  (void)r.ApplyController(r.IP(), ConvergeFrame(units, target, step));
  auto next = platform::Clock::now() + kTick;
  for (;;) {
    auto ev = r.NextButton(next);
    if (r.Stopped()) return;
    if (!ev) {
      ++step;
      next += kTick;
    } else if (ev->unit == units[target]) {
      target = (target + 1 + Uniform(units.size() - 1)) % units.size();
      step = 0;
      log::Info("converge_apply: target changed", {{"ip", r.IP()}, {"unit", units[target]}});
    } else {
      continue;
    }
    (void)r.ApplyController(r.IP(), ConvergeFrame(units, target, step));
  }
}

}  // namespace slotd::scenario::demo
