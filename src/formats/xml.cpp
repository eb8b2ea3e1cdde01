#include "launcher/formats/xml.h"

#include <memory>
#include <utility>

namespace launcher::formats {

namespace {

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isTagNameChar(char c) { return isAsciiAlnum(c) || c == '_' || c == ':'; }
bool isArgNameChar(char c) { return isAsciiAlnum(c) || c == '-'; }

bool isWhiteSpaceOnly(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

struct Tag {
  size_t start = 0;  // the "<"
  size_t end = 0;    // just after the ">"
  bool closing = false;
  bool selfClosing = false;
  std::string_view name;
  std::string_view attrs;
};

// The next tag at or after `pos`: "<", an optional "/", a name, anything up to the first ">",
// with a "/" just before that ">" marking a self-closing tag. A "<" without a name after it is
// text. When no ">" follows a name, no later "<" can start a tag either.
std::optional<Tag> findTag(std::string_view s, size_t pos) {
  const size_t n = s.size();
  for (;;) {
    const size_t lt = s.find('<', pos);
    if (lt == std::string_view::npos) return std::nullopt;
    size_t p = lt + 1;
    const bool closing = p < n && s[p] == '/';
    if (closing) ++p;
    const size_t nameBegin = p;
    while (p < n && isTagNameChar(s[p])) ++p;
    if (p == nameBegin) {
      pos = lt + 1;
      continue;
    }
    const size_t gt = s.find('>', p);
    if (gt == std::string_view::npos) return std::nullopt;
    Tag tag;
    tag.start = lt;
    tag.end = gt + 1;
    tag.closing = closing;
    tag.selfClosing = gt > p && s[gt - 1] == '/';
    tag.name = s.substr(nameBegin, p - nameBegin);
    tag.attrs = s.substr(p, (tag.selfClosing ? gt - 1 : gt) - p);
    return tag;
  }
}

void appendText(std::vector<XmlItem>& items, std::string_view text) {
  if (!isWhiteSpaceOnly(text)) items.emplace_back(std::in_place_type<std::string>, text);
}

XmlCollectResult failure(std::string message) {
  XmlCollectResult result;
  result.error = std::move(message);
  return result;
}

// Copies the items of `from` into the empty `to`, level by level.
void copyItems(const XmlElement& from, XmlElement& to) {
  std::vector<std::pair<const XmlElement*, XmlElement*>> work{{&from, &to}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    // Reserved in full, so the addresses pushed below stay valid.
    dst->items.reserve(src->items.size());
    for (const XmlItem& item : src->items) {
      if (const auto* text = std::get_if<std::string>(&item)) {
        dst->items.emplace_back(std::in_place_type<std::string>, *text);
        continue;
      }
      const auto& child = std::get<XmlElement>(item);
      dst->items.emplace_back(XmlElement(child.label, child.xarg, child.empty));
      work.emplace_back(&child, &std::get<XmlElement>(dst->items.back()));
    }
  }
}

}  // namespace

XmlElement::XmlElement(std::string label, std::map<std::string, std::string> xarg, bool empty,
                       std::vector<XmlItem> items)
    : label(std::move(label)), xarg(std::move(xarg)), empty(empty), items(std::move(items)) {}

XmlElement::XmlElement(const XmlElement& other) : label(other.label), xarg(other.xarg), empty(other.empty) {
  copyItems(other, *this);
}

XmlElement::XmlElement(XmlElement&& other) noexcept
    : label(std::move(other.label)), xarg(std::move(other.xarg)), empty(other.empty), items(std::move(other.items)) {}

XmlElement& XmlElement::operator=(const XmlElement& other) {
  if (this != &other) *this = XmlElement(other);
  return *this;
}

XmlElement& XmlElement::operator=(XmlElement&& other) noexcept {
  if (this == &other) return *this;
  XmlElement old(std::move(*this));  // the old subtree goes through the flat destructor
  label = std::move(other.label);
  xarg = std::move(other.xarg);
  empty = other.empty;
  items = std::move(other.items);
  return *this;
}

XmlElement::~XmlElement() {
  if (items.empty()) return;
  // Detach each level's items before they die, so no destructor below here has children.
  std::vector<std::vector<XmlItem>> pending;
  pending.push_back(std::move(items));
  while (!pending.empty()) {
    std::vector<XmlItem> level = std::move(pending.back());
    pending.pop_back();
    for (XmlItem& item : level) {
      if (auto* child = std::get_if<XmlElement>(&item); child && !child->items.empty())
        pending.push_back(std::move(child->items));
    }
  }
}

bool XmlElement::operator==(const XmlElement& other) const {
  std::vector<std::pair<const XmlElement*, const XmlElement*>> work{{this, &other}};
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    if (a->label != b->label || a->xarg != b->xarg || a->empty != b->empty || a->items.size() != b->items.size())
      return false;
    for (size_t i = 0; i < a->items.size(); ++i) {
      const XmlItem& x = a->items[i];
      const XmlItem& y = b->items[i];
      if (x.index() != y.index()) return false;
      if (const auto* text = std::get_if<std::string>(&x)) {
        if (*text != std::get<std::string>(y)) return false;
      } else {
        work.emplace_back(&std::get<XmlElement>(x), &std::get<XmlElement>(y));
      }
    }
  }
  return true;
}

std::map<std::string, std::string> parseargs(std::string_view text) {
  std::map<std::string, std::string> args;
  const size_t n = text.size();
  // Once a quotation mark has no later occurrence, no later value can be closed with it.
  bool exhausted[2] = {false, false};
  size_t p = 0;
  while (p < n) {
    if (!isArgNameChar(text[p])) {
      ++p;
      continue;
    }
    const size_t nameBegin = p;
    while (p < n && isArgNameChar(text[p])) ++p;
    // A match can only start at a name that reaches "=" directly; any start inside this run
    // shares its end, so a failed run is skipped whole.
    if (p + 1 >= n || text[p] != '=' || (text[p + 1] != '"' && text[p + 1] != '\'')) continue;
    const char quote = text[p + 1];
    bool& noMore = exhausted[quote == '"' ? 0 : 1];
    const size_t close = noMore ? std::string_view::npos : text.find(quote, p + 2);
    if (close == std::string_view::npos) {
      noMore = true;
      continue;
    }
    args[std::string(text.substr(nameBegin, p - nameBegin))] = std::string(text.substr(p + 2, close - p - 2));
    p = close + 1;
  }
  return args;
}

XmlCollectResult collect(std::string_view text) {
  std::vector<XmlItem> top;
  std::vector<XmlElement> open;  // opened, not yet closed; each joins its parent when closed
  auto current = [&]() -> std::vector<XmlItem>& { return open.empty() ? top : open.back().items; };

  size_t pos = 0;
  while (std::optional<Tag> tag = findTag(text, pos)) {
    appendText(current(), text.substr(pos, tag->start - pos));
    std::string name(tag->name);
    if (tag->selfClosing) {
      current().emplace_back(XmlElement(std::move(name), parseargs(tag->attrs), true));
    } else if (!tag->closing) {
      open.emplace_back(std::move(name), parseargs(tag->attrs));
    } else {
      if (open.empty()) return failure("nothing to close with " + name);
      if (open.back().label != name) return failure("trying to close " + open.back().label + " with " + name);
      XmlElement closed = std::move(open.back());
      open.pop_back();
      current().emplace_back(std::move(closed));
    }
    pos = tag->end;
  }
  appendText(current(), text.substr(pos));
  if (!open.empty()) return failure("unclosed " + open.back().label);

  XmlCollectResult result;
  result.items = std::move(top);
  return result;
}

}  // namespace launcher::formats
