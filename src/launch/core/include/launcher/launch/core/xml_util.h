#pragma once
// The server configuration as the game client sees it: documents read by the shared XML reader
// (formats/xml.h, whose names are used here as launch's own) turned into script-side tables.
// Nothing here recurses, whatever the nesting depth.

#include <vector>

#include "launcher/formats/xml.h"
#include "launcher/platform/value.h"

namespace launcher::launch {

using formats::collect;
using formats::parseargs;
using formats::XmlCollectResult;
using formats::XmlElement;
using formats::XmlItem;

// The script-side shape of an element, as the game client reads it: a table with the fields
// "label" (text), "xarg" (a table of texts), "empty" (the number 1, only on a self-closing
// element) and the content items in its array part (texts and element tables).
platform::Value toValue(const XmlElement& element);
// A list of items (such as collect's top level) as a table with only an array part.
platform::Value toValue(const std::vector<XmlItem>& items);

}  // namespace launcher::launch
