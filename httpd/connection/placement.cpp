#include "httpd/connection/placement.h"

#include <optional>

namespace cribwell::httpd {

Placement::Placement(const std::vector<const ConnectionSet*>& loops, Clock::duration period)
    : loops_(loops.size()),
      period_(period.count()),
      periodStart_(Clock::now().time_since_epoch().count()) {
  for (std::size_t i = 0; i < loops.size(); ++i) loops_[i].conns = loops[i];
}

std::size_t Placement::Gained(const State& loop) {
  std::size_t now = loop.open.load(std::memory_order_relaxed);
  std::size_t before = loop.openAtStart.load(std::memory_order_relaxed);
  return now > before ? now - before : 0;
}

bool Placement::Free(const State& loop) { return loop.conns->RequestsInProgress() == 0; }

bool Placement::Qualifies(const State& loop) { return Free(loop) && Gained(loop) < kBurst; }

std::size_t Placement::Choose(std::size_t accepting) {
  NextPeriod();
  std::size_t chosen = Qualifies(loops_[accepting]) ? accepting : Pick(!Free(loops_[accepting]));
  loops_[chosen].open.fetch_add(1, std::memory_order_relaxed);
  return chosen;
}

std::size_t Placement::Pick(bool acceptingBusy) const {
  // The fewest gained among the loops that pass test; nothing if none does.
  auto quietest = [&](auto test) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      if (test(loops_[i]) && (!best || Gained(loops_[i]) < Gained(loops_[*best]))) best = i;
    }
    return best;
  };
  if (!acceptingBusy) {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      if (Qualifies(loops_[i])) return i;
    }
  } else if (auto best = quietest(Qualifies)) {
    return *best;
  }
  if (auto free = quietest(Free)) return *free;
  return *quietest([](const State&) { return true; });
}

void Placement::Closed(std::size_t loop) {
  loops_[loop].open.fetch_sub(1, std::memory_order_relaxed);
}

void Placement::NextPeriod() {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  if (now - periodStart_.load(std::memory_order_relaxed) < period_) return;
  // Whoever finds the lock taken goes on with the period as it is.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock || now - periodStart_.load(std::memory_order_relaxed) < period_) return;
  for (State& loop : loops_) {
    loop.openAtStart.store(loop.open.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  periodStart_.store(now, std::memory_order_relaxed);
}

}  // namespace cribwell::httpd
