#pragma once
// A DeltaPatcher for tests, with a delta format of its own that a test writes by hand:
// fakeDelta(base, result) is "fake-delta\n", the base's MD5, "\n", then the result verbatim.
// A delta of another form, or of another base, is Corrupt. Records the rebuilds it was asked for.

#include <optional>
#include <string>
#include <vector>

#include "launcher/platform/delta_patch.h"

namespace launcher::platform {

class FakePatcher final : public DeltaPatcher {
 public:
  Outcome rebuild(std::string_view base, const BodyReader& delta, uint64_t maxOut, const Sink& sink) override;

  // The delta that rebuilds `result` from `base`.
  static std::string fakeDelta(std::string_view base, std::string_view result);

  struct Call {
    uint64_t baseSize;
    uint64_t deltaSize;
  };
  std::vector<Call> calls;
  // When set, every rebuild ends with this outcome before it writes anything.
  std::optional<Outcome> failWith;
};

}  // namespace launcher::platform
