// Where new connections go, over real connection records: which loops
// have requests in progress, and how many connections each has gained.
#include "httpd/connection/placement.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

namespace cribwell::httpd {
namespace {

using namespace std::chrono_literals;

// Four loops' connection records, and a placement over them whose counts
// hold still for the length of a test.
struct FourLoops {
  FourLoops() : placement({&conns[0], &conns[1], &conns[2], &conns[3]}, 1h) {}

  // Gives loop a request in progress, as a connection does while its
  // handler runs.
  void StartRequest(std::size_t loop) { busy[loop].emplace(conns[loop]); }

  std::vector<std::size_t> Place(std::size_t accepting, std::size_t count) {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < count; ++i) chosen.push_back(placement.Choose(accepting));
    return chosen;
  }

  std::array<ConnectionSet, 4> conns;
  std::array<std::optional<ConnectionSet::Handling>, 4> busy;
  Placement placement;
};

TEST(Placement, AFreeLoopKeepsABurstsShareAndTheRestFillsTheNextLoops) {
  FourLoops loops;
  std::vector<std::size_t> chosen = loops.Place(0, 3 * Placement::kBurst);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    EXPECT_EQ(chosen[i], i / Placement::kBurst) << "connection " << i;
  }
}

TEST(Placement, ConnectionsThatCloseGainTheLoopNothing) {
  FourLoops loops;
  for (std::size_t i = 0; i < 10 * Placement::kBurst; ++i) {
    std::size_t loop = loops.placement.Choose(2);
    ASSERT_EQ(loop, 2u);
    loops.placement.Closed(loop);
  }
}

TEST(Placement, ABusyLoopSpreadsWhatItAcceptsOverTheFreeLoops) {
  FourLoops loops;
  loops.StartRequest(0);
  loops.StartRequest(2);
  EXPECT_EQ(loops.Place(0, 4), (std::vector<std::size_t>{1, 3, 1, 3}));
  // Once every loop is busy, the one that has gained the fewest.
  loops.StartRequest(1);
  loops.StartRequest(3);
  EXPECT_EQ(loops.Place(1, 3), (std::vector<std::size_t>{0, 2, 0}));
}

// The limit on gains spreads a burst, but never onto a loop that is busy
// while another is free: there the connection would wait behind a request
// that may take any time.
TEST(Placement, ABurstPastEveryFreeLoopsShareStaysOffTheBusyLoop) {
  FourLoops loops;
  loops.StartRequest(0);
  std::vector<std::size_t> chosen = loops.Place(1, 3 * Placement::kBurst + 6);
  for (std::size_t i = 0; i < 3 * Placement::kBurst; ++i) {
    EXPECT_EQ(chosen[i], 1 + i / Placement::kBurst) << "connection " << i;
  }
  // Every free loop is past its share: the rest go round the free loops.
  EXPECT_EQ(std::vector<std::size_t>(chosen.end() - 6, chosen.end()),
            (std::vector<std::size_t>{1, 2, 3, 1, 2, 3}));
  // Accepted by the busy loop, they still go round the free ones.
  EXPECT_EQ(loops.Place(0, 3), (std::vector<std::size_t>{1, 2, 3}));
}

}  // namespace
}  // namespace cribwell::httpd
