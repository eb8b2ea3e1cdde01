// The desktop delta decoder against deltas made the way `mirror publish` makes them.

#include <gtest/gtest.h>

#include <random>

#include "deltas.h"
#include "launcher/platform/body.h"
#include "launcher/platform/desktop/zstd_patcher.h"

namespace launcher::platform {
namespace {

// The fixed seed gives the same bytes on each run. Random bytes hardly compress, so a small delta
// can only come from matches against the base.
std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct Rebuilt {
  DeltaPatcher::Outcome outcome;
  std::string result;
};

// Runs a fresh patcher over `delta` and gathers what it emits. A `piece` of 0 hands the delta over
// whole; any other value is the size of each piece in bytes.
Rebuilt rebuild(std::string_view base, std::string_view delta, uint64_t maxOut = UINT64_MAX, size_t piece = 0) {
  // Read in small pieces too, as a body spilled to a file arrives.
  class Pieces final : public BodyReader {
   public:
    Pieces(std::string_view t, size_t n) : text_(t), n_(n) {}
    // Starts at `offset` and stops with false as soon as the sink refuses a piece. substr shortens
    // the last piece, and an empty text gives no piece at all.
    bool forEachPiece(const Sink& sink, uint64_t offset) const override {
      for (size_t at = offset; at < text_.size(); at += n_) {
        if (!sink(text_.substr(at, n_))) return false;
      }
      return true;
    }
   private:
    std::string_view text_;
    size_t n_;
  };
  ZstdPatcher patcher;
  Rebuilt r{DeltaPatcher::Outcome::Corrupt, ""};
  const Pieces body(delta, piece ? piece : std::max<size_t>(delta.size(), 1));
  r.outcome = patcher.rebuild(base, body, maxOut, [&](std::string_view p) {
    r.result.append(p);
    return true;
  });
  return r;
}

TEST(ZstdPatcherTest, RebuildsEditsSmallAndLargeInAnyPieces) {
  const std::string base = noise(3 << 20, 1);
  std::string edited = base;
  edited.replace(1000, 5, "HELLO");
  edited.insert(2 << 20, noise(4000, 2));
  const std::string bigBase = noise(20 << 20, 3);  // more than two frames of result
  std::string bigEdited = bigBase.substr(0, 9 << 20) + "inserted" + bigBase.substr(9 << 20);
  // Case keeps its base by reference, so the empty base needs a named string too; a temporary
  // would be gone once the list is built.
  const std::string noBase;
  struct Case {
    const char* name;
    const std::string& base;
    std::string result;
  };
  const std::vector<Case> cases = {{"small edit", base, edited},
                                   {"empty result", base, ""},
                                   {"empty base", noBase, "abc"},
                                   {"across frames", bigBase, bigEdited}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string delta = mirror::makeDelta(c.base, c.result);
    ASSERT_FALSE(delta.empty());
    // The small edit gives 3145728 + 4000 = 3149728 bytes, so its delta must stay under 62994,
    // with room for the 4000 new random bytes. Tiny results are exempt, since framing alone can
    // outweigh them.
    if (c.result.size() > 100000) {
      EXPECT_LT(delta.size(), c.result.size() / 50);
    }
    // Pieces of 7 bytes split the delta's headers and blocks at awkward places.
    for (size_t piece : {size_t{0}, size_t{7}, size_t{65536}}) {
      SCOPED_TRACE(piece);
      const Rebuilt r = rebuild(c.base, delta, UINT64_MAX, piece);
      EXPECT_EQ(r.outcome, DeltaPatcher::Outcome::Rebuilt);
      // A plain comparison keeps a failure from printing megabytes of binary data.
      EXPECT_TRUE(r.result == c.result);
    }
  }
}

TEST(ZstdPatcherTest, RefusesCutWrongAndOversizedDeltas) {
  const std::string base = noise(1 << 20, 4);
  std::string edited = base;
  edited.replace(5000, 3, "xyz");
  const std::string delta = mirror::makeDelta(base, edited);
  std::string flipped = delta;
  flipped[flipped.size() / 2] ^= 0x55;
  std::string otherBase = base;
  // Byte 100 lies outside the edit at 5000, so the delta relies on the base for it; the base's
  // length stays the same.
  otherBase[100] ^= 1;
  struct Case {
    const char* name;
    std::string base, delta;
    uint64_t maxOut;
    DeltaPatcher::Outcome expected;
  };
  // Replacing three bytes by three keeps the length at 1048576, so the last case's limit of
  // 1048575 is short by a single byte.
  const std::vector<Case> cases = {
      {"cut", base, delta.substr(0, delta.size() - 3), UINT64_MAX, DeltaPatcher::Outcome::Corrupt},
      {"flipped byte", base, flipped, UINT64_MAX, DeltaPatcher::Outcome::Corrupt},
      {"another base", otherBase, delta, UINT64_MAX, DeltaPatcher::Outcome::Corrupt},
      {"not a delta", base, "hello, world, this is no zstd frame", UINT64_MAX, DeltaPatcher::Outcome::Corrupt},
      {"empty", base, "", UINT64_MAX, DeltaPatcher::Outcome::Corrupt},
      {"trailing bytes", base, delta + "x", UINT64_MAX, DeltaPatcher::Outcome::Corrupt},
      {"result above the limit", base, delta, edited.size() - 1, DeltaPatcher::Outcome::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rebuild(c.base, c.delta, c.maxOut).outcome, c.expected);
  }
}

}  // namespace
}  // namespace launcher::platform
