#pragma once
// A lenient reader for the small XML-like documents the launcher and the engine read (the server
// configuration, the atlas plists). It knows elements, quoted attributes and text; declarations, comments and
// entity references stay ordinary text. Nothing is decoded and nothing inside a text is trimmed.
//
// Documents come from the network, so nothing here recurses: parsing, copying, comparing,
// converting and destroying a tree all use explicit work lists, whatever the nesting depth.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace launcher::formats {

struct XmlElement;
// One content item: a text piece or a child element.
using XmlItem = std::variant<std::string, XmlElement>;

struct XmlElement {
  std::string label;                        // the name as written, case preserved
  std::map<std::string, std::string> xarg;  // attributes, values undecoded
  bool empty = false;                       // written in self-closing form
  std::vector<XmlItem> items;               // content in document order

  XmlElement() = default;
  XmlElement(std::string label, std::map<std::string, std::string> xarg = {}, bool empty = false,
             std::vector<XmlItem> items = {});
  XmlElement(const XmlElement& other);
  XmlElement(XmlElement&& other) noexcept;
  XmlElement& operator=(const XmlElement& other);
  XmlElement& operator=(XmlElement&& other) noexcept;
  ~XmlElement();

  bool operator==(const XmlElement& other) const;
};

// What collect gives: the top-level items, or the reason the document was refused.
struct XmlCollectResult {
  std::vector<XmlItem> items;        // empty on failure
  std::optional<std::string> error;  // "nothing to close with a", "trying to close a with b", "unclosed a"

  bool ok() const { return !error.has_value(); }
  explicit operator bool() const { return ok(); }
};

// The attributes of a tag's attribute part: every name="value" or name='value' (name of ASCII
// letters, digits and "-"); a later name replaces an earlier one. Never fails; what it cannot
// read it skips, so data_id="1" is stored as id and z=3 is dropped.
std::map<std::string, std::string> parseargs(std::string_view text);

// Reads a whole document into its top-level items (elements and text pieces that are not white
// space only). Fails, with one of the three messages above, on a closing tag with nothing open,
// a closing tag of another name than the innermost open element, or an element left open.
XmlCollectResult collect(std::string_view text);

}  // namespace launcher::formats
