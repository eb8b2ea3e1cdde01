#pragma once
// A trace that keeps every record, so a test can assert what a launch did as a whole.

#include <string>
#include <vector>

#include "launcher/platform/trace.h"

namespace launcher::platform {

class RecordingTrace final : public Trace {
 public:
  struct Record {
    std::string event;
    Fields fields;
    const Value& field(const std::string& name) const {
      static const Value kNil;
      for (const auto& [k, v] : fields)
        if (k == name) return v;
      return kNil;
    }
  };
  void record(const std::string& event, const Fields& fields) override { records.push_back({event, fields}); }
  std::vector<const Record*> of(const std::string& event) const {
    std::vector<const Record*> out;
    for (const auto& r : records)
      if (r.event == event) out.push_back(&r);
    return out;
  }
  size_t count(const std::string& event) const { return of(event).size(); }
  std::vector<Record> records;
};

}  // namespace launcher::platform
