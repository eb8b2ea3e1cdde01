#pragma once
// Gameplay tips shown under the progress bar while a download runs, and the random draw that
// picks them.

#include <cstdint>
#include <string>
#include <vector>

namespace launcher::launch {

// The tips list: 37 distinct texts, each ending with "！". Its order has no meaning.
const std::vector<std::string>& UpDateTipS();

// A small deterministic generator (PCG32), so a seed gives the same draws on every platform.
class TipRandom {
 public:
  explicit TipRandom(uint64_t s = 0) { seed(s); }
  // Restarts the sequence; the same seed gives the same draws.
  void seed(uint64_t s);
  // A number from `lo` to `hi`, both included, every one equally likely; `lo` when hi <= lo.
  int uniform(int lo, int hi);

 private:
  uint32_t next();
  uint64_t state_ = 0;
};

}  // namespace launcher::launch
