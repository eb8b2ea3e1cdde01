// libFuzzer target for the XML reader: any bytes must give either items or one of the three
// errors, never a crash, and a successful result must keep the reader's invariants.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/launch/core/xml_util.h"

namespace launch = launcher::launch;
namespace platform = launcher::platform;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool whiteSpaceOnly(const std::string& s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

// Every text piece holds something besides white space, and two texts never stand side by side
// (a tag always separates them, and every tag leaves an element in that list).
void checkItems(const std::vector<launch::XmlItem>& top) {
  std::vector<const std::vector<launch::XmlItem>*> work{&top};
  while (!work.empty()) {
    const auto* items = work.back();
    work.pop_back();
    bool previousWasText = false;
    for (const auto& item : *items) {
      if (const auto* text = std::get_if<std::string>(&item)) {
        check(!whiteSpaceOnly(*text));
        check(!previousWasText);
        previousWasText = true;
      } else {
        const auto& e = std::get<launch::XmlElement>(item);
        check(!e.label.empty());
        check(!e.empty || e.items.empty());
        work.push_back(&e.items);
        previousWasText = false;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  launch::XmlCollectResult result = launch::collect(text);
  if (!result.ok()) {
    const std::string& e = *result.error;
    check(startsWith(e, "nothing to close with ") || startsWith(e, "trying to close ") || startsWith(e, "unclosed "));
    check(result.items.empty());
  } else {
    checkItems(result.items);
    launch::XmlElement wrapper("root", {}, false, result.items);
    launch::XmlElement copy = wrapper;
    check(copy == wrapper);
    platform::Value value = launch::toValue(result.items);
    check(value.isTable() && value.asTable()->array.size() == result.items.size());
  }
  for (const auto& [name, value] : launch::parseargs(text)) {
    check(!name.empty());
    check(value.size() < size);
  }
  return 0;
}
