#pragma once
// What a launch did, for whoever watches: the desktop host writes it as JSON lines. The launch
// logic records its milestones here; secrets never go in.

#include <string>
#include <utility>
#include <vector>

#include "launcher/platform/value.h"

namespace launcher::platform {

class Trace {
 public:
  using Fields = std::vector<std::pair<std::string, Value>>;
  virtual ~Trace() = default;
  virtual void record(const std::string& event, const Fields& fields) = 0;
};

class NullTrace final : public Trace {
 public:
  void record(const std::string&, const Fields&) override {}
};

}  // namespace launcher::platform
