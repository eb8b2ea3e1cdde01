#include "launcher/launch/core/xml_util.h"

#include <gtest/gtest.h>

#include <string>

namespace launcher::launch {
namespace {

using Args = std::map<std::string, std::string>;

XmlItem T(std::string text) { return XmlItem(std::in_place_type<std::string>, std::move(text)); }
// Items come before attributes here, the other way round from the XmlElement constructor. The
// false is the self-closing flag, so E("a") stands for <a></a> and Empty("a") for <a/>.
XmlItem E(std::string label, std::vector<XmlItem> items = {}, Args xarg = {}) {
  return XmlElement(std::move(label), std::move(xarg), false, std::move(items));
}
XmlItem Empty(std::string label, Args xarg = {}) { return XmlElement(std::move(label), std::move(xarg), true); }

// A readable rendering for failure messages: "text", label{k=v}[...], label/ for self-closing.
std::string describe(const std::vector<XmlItem>& items);
// The two overloads call each other once per level of nesting, which suits the small trees of the
// tables and not the million-level one below. <a x='1'>t</a> comes out as a{x=1;}["t",] and <a/>
// as a/[].
std::string describe(const XmlItem& item) {
  if (const auto* text = std::get_if<std::string>(&item)) return "\"" + *text + "\"";
  const auto& e = std::get<XmlElement>(item);
  std::string out = e.label;
  if (!e.xarg.empty()) {
    out += "{";
    for (const auto& [k, v] : e.xarg) out += k + "=" + v + ";";
    out += "}";
  }
  return out + (e.empty ? "/" : "") + describe(e.items);
}
std::string describe(const std::vector<XmlItem>& items) {
  std::string out = "[";
  for (const auto& item : items) out += describe(item) + ",";
  return out + "]";
}

struct DocCase {
  std::string doc;
  std::vector<XmlItem> items;
};

TEST(XmlCollect, DocumentsGiveTheirItemsInDocumentOrder) {
  const std::vector<DocCase> cases = {
      {"", {}},
      {" \t\n\v\f\r ", {}},
      {"just text", {T("just text")}},
      {"<a/>", {Empty("a")}},
      {"<a></a>", {E("a")}},
      {"<areas></areas><resources resversion=\"1.0.0.2\">http://m1/,http://m2/</resources>",
       {E("areas"), E("resources", {T("http://m1/,http://m2/")}, {{"resversion", "1.0.0.2"}})}},
      {"<a>\n  <b/>\n</a>\n", {E("a", {Empty("b")})}},
      {"<a>  spaced  </a>", {E("a", {T("  spaced  ")})}},
      {"<?xml version=\"1.0\"?>\n<a/>", {T("<?xml version=\"1.0\"?>\n"), Empty("a")}},
      {"<a>x<b/>y</a>", {E("a", {T("x"), Empty("b"), T("y")})}},
      {"<a/>tail", {Empty("a"), T("tail")}},
      {"head<a/>", {T("head"), Empty("a")}},
      {"<a><b><c>deep</c></b>mid</a>", {E("a", {E("b", {E("c", {T("deep")})}), T("mid")})}},
      // Both marks: self-closing wins.
      {"</a x='1'/>", {Empty("a", {{"x", "1"}})}},
      // A hyphen ends the name; the rest is attribute text.
      {"<my-tag>t</my-tag>", {E("my", {T("t")})}},
      // The tag ends at the first ">", even inside a quoted value.
      {"<a x=\"1>2\">t</a>", {E("a", {T("2\">t")})}},
      {"<a>&amp; &lt;b&gt;</a>", {E("a", {T("&amp; &lt;b&gt;")})}},
      // A slash then a space before ">" is an opening tag.
      {"<a/ ></a>", {E("a")}},
      {"< a>", {T("< a>")}},
      {"<\xC3\xA9>", {T("<\xC3\xA9>")}},
      {"1 < 2 and 3 > 2", {T("1 < 2 and 3 > 2")}},
      {"</ a>", {T("</ a>")}},
      {"<!-- <b/> -->", {T("<!-- "), Empty("b"), T(" -->")}},
      {"<![CDATA[x]]>", {T("<![CDATA[x]]>")}},
      {"<!DOCTYPE x><a/>", {T("<!DOCTYPE x>"), Empty("a")}},
      // No ">" after a name: the rest is text.
      {"<a>x</a><b", {E("a", {T("x")}), T("<b")}},
      {"<a>\xE4\xB8\xAD\xE6\x96\x87</a>", {E("a", {T("\xE4\xB8\xAD\xE6\x96\x87")})}},
      {"<Config><x:y_z1></x:y_z1></Config>", {E("Config", {E("x:y_z1")})}},
      {"<a></a ignored=\"1\">", {E("a")}},
      {"<a href=\"x/\"/>", {Empty("a", {{"href", "x/"}})}},
      {"<a href=\"http://h/\">t</a>", {E("a", {T("t")}, {{"href", "http://h/"}})}},
      {"<a href=x/>", {Empty("a")}},
      {"<a\nx='1'\n>t</a>", {E("a", {T("t")}, {{"x", "1"}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("document: " + c.doc);
    XmlCollectResult r = collect(c.doc);
    ASSERT_TRUE(r.ok()) << *r.error;
    EXPECT_TRUE(r.items == c.items) << "got " << describe(r.items) << "\nwant " << describe(c.items);
  }
}

TEST(XmlCollect, MalformedDocumentsFailWithTheirMessage) {
  // The message names the open element first and the closing tag second, by exact case. An
  // unclosed document names the innermost element still open: b for <a><b>text, but a once b has
  // been closed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"</a>", "nothing to close with a"},
      {"<a></a></a>", "nothing to close with a"},
      {"<a></b>", "trying to close a with b"},
      {"<a><b></a>", "trying to close b with a"},
      {"<A></a>", "trying to close A with a"},
      {"<a>", "unclosed a"},
      {"<a><b>text", "unclosed b"},
      {"<a/ >", "unclosed a"},
      {"<x/><a><b></b>", "unclosed a"},
  };
  for (const auto& [doc, message] : cases) {
    SCOPED_TRACE("document: " + doc);
    XmlCollectResult r = collect(doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(*r.error, message);
    // A failure gives up the finished items too, such as the <x/> that starts the last case.
    EXPECT_TRUE(r.items.empty());
  }
}

TEST(XmlParseargs, ReadsQuotedAttributesAndSkipsTheRest) {
  // Name, equals sign and quote must touch. The name is the run of letters and hyphens just before
  // the equals sign, so data_id yields id and my-attr stays whole. A value runs to the next quote
  // of the same kind; in the never closed case there is none, and the search goes on to find y. Of
  // two equal names the later wins.
  const std::vector<std::pair<std::string, Args>> cases = {
      {"", {}},
      {" x='1' y=\"2\" z=3", {{"x", "1"}, {"y", "2"}}},
      {" x = \"1\"", {}},
      {" x =\"1\" y= \"2\"", {}},
      {"x=\"1\"y='2'", {{"x", "1"}, {"y", "2"}}},
      {" data_id=\"7\"", {{"id", "7"}}},
      {" xml:lang=\"zh\"", {{"lang", "zh"}}},
      {" a.b='c'", {{"b", "c"}}},
      {" my-attr=\"v\"", {{"my-attr", "v"}}},
      {" x=\"1\" x='2'", {{"x", "2"}}},
      {" q=\"it's\" r='say \"hi\"'", {{"q", "it's"}, {"r", "say \"hi\""}}},
      {" v=\"line\nbreak\"", {{"v", "line\nbreak"}}},
      {" e=\"\"", {{"e", ""}}},
      {" ent=\"&amp;\"", {{"ent", "&amp;"}}},
      {" open=\"never closed y='1'", {{"y", "1"}}},
      {" u='\xE4\xB8\xAD'", {{"u", "\xE4\xB8\xAD"}}},
      {" a=b c=\"d\"", {{"c", "d"}}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE("attributes: " + text);
    EXPECT_EQ(parseargs(text), want);
  }
}

// Depth that would overflow any recursive reader, copier or destructor.
constexpr int kDeep = 1000000;

// n must not be negative: in the product it turns into an unsigned size, and the reserve would ask
// for far too much.
std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(XmlCollect, DeepNestingIsReadCopiedComparedAndFreedWithoutRecursion) {
  const std::string doc = repeat("<a>", kDeep) + "core" + repeat("</a>", kDeep);
  XmlCollectResult r = collect(doc);
  ASSERT_TRUE(r.ok()) << *r.error;
  ASSERT_EQ(r.items.size(), 1u);

  int depth = 0;
  const XmlItem* item = &r.items[0];
  while (const auto* e = std::get_if<XmlElement>(item)) {
    ++depth;
    ASSERT_EQ(e->items.size(), 1u) << "at depth " << depth;
    item = &e->items[0];
  }
  EXPECT_EQ(depth, kDeep);
  EXPECT_EQ(std::get<std::string>(*item), "core");

  XmlElement copy = std::get<XmlElement>(r.items[0]);
  EXPECT_TRUE(copy == std::get<XmlElement>(r.items[0]));
  copy = XmlElement("other");  // the deep copy is released by assignment
  EXPECT_FALSE(copy == std::get<XmlElement>(r.items[0]));
}

TEST(XmlCollect, DeepMalformedDocumentsFailCleanly) {
  EXPECT_EQ(collect(repeat("<a>", kDeep)).error, "unclosed a");
  EXPECT_EQ(collect(repeat("</a>", kDeep)).error, "nothing to close with a");
  EXPECT_EQ(collect(repeat("<a>", kDeep) + "</b>").error, "trying to close a with b");
  // Many "<" that never become tags stay one text piece.
  XmlCollectResult r = collect(repeat("<a", kDeep));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.items.size(), 1u);
  // All 1,000,000 copies of the two characters come back in one piece, 2,000,000 in all, so
  // nothing is dropped or split.
  EXPECT_EQ(std::get<std::string>(r.items[0]).size(), 2u * kDeep);
}

TEST(XmlElementValue, CopiesAreIndependent) {
  XmlCollectResult r = collect("<a k='v'><b>x</b></a>");
  ASSERT_TRUE(r.ok());
  XmlElement original = std::get<XmlElement>(r.items[0]);
  XmlElement copy = original;
  // Changes text inside a child element; with shared children the original would change as well.
  std::get<XmlElement>(copy.items[0]).items[0] = T("changed");
  EXPECT_EQ(std::get<std::string>(std::get<XmlElement>(original.items[0]).items[0]), "x");
  EXPECT_FALSE(copy == original);
}

TEST(XmlToValue, ElementsBecomeScriptTables) {
  XmlCollectResult r = collect("<?xml?><areas n='2'><area id='1'/>text<area></area></areas>");
  ASSERT_TRUE(r.ok());
  // Children go to the array part in document order, while label, xarg and empty are named fields.
  // The declaration at the front is plain text, so the areas element is second.
  platform::Value top = toValue(r.items);
  ASSERT_TRUE(top.isTable());
  const platform::Table& list = *top.asTable();
  EXPECT_TRUE(list.fields.empty());  // the top-level list has no label and no attributes
  ASSERT_EQ(list.array.size(), 2u);
  EXPECT_EQ(list.array[0], platform::Value("<?xml?>"));

  const platform::Table& areas = *list.array[1].asTable();
  EXPECT_EQ(areas.field("label"), platform::Value("areas"));
  EXPECT_EQ(areas.field("xarg").asTable()->field("n"), platform::Value("2"));
  // A missing field, not false or 0, marks an element written with a closing tag; the self-closing
  // one below has the number 1.
  EXPECT_TRUE(areas.field("empty").isNil());
  ASSERT_EQ(areas.array.size(), 3u);

  const platform::Table& first = *areas.array[0].asTable();
  EXPECT_EQ(first.field("label"), platform::Value("area"));
  EXPECT_EQ(first.field("empty"), platform::Value(1));
  EXPECT_EQ(first.field("xarg").asTable()->field("id"), platform::Value("1"));
  EXPECT_TRUE(first.array.empty());
  EXPECT_EQ(areas.array[1], platform::Value("text"));
  const platform::Table& second = *areas.array[2].asTable();
  EXPECT_TRUE(second.field("empty").isNil());
  // xarg is a table even without attributes, so a script can index it without a check first.
  EXPECT_TRUE(second.field("xarg").isTable());
  EXPECT_TRUE(second.field("xarg").asTable()->fields.empty());

  // The overload for one element gives its table directly, with no list around it.
  platform::Value single = toValue(std::get<XmlElement>(r.items[1]));
  EXPECT_EQ(single.asTable()->field("label"), platform::Value("areas"));
  EXPECT_EQ(single.asTable()->array.size(), 3u);
}

}  // namespace
}  // namespace launcher::launch
