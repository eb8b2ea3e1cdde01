// The manifest tables and their comparison: what the launcher's run and the tools read a
// manifest text into, and which entries of the remote one a device downloads.
#include "launcher/formats/manifest_map.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace launcher::formats {
namespace {

// The compact list gives back every entry as ManifestEntry::of makes it, across the arena's
// blocks, for texts longer than a block, and empty ones; a copy owns its own texts.
TEST(ManifestMapTest, CompactEntriesReadBackAsTheyWereAdded) {
  // Besides the long texts this mixes in an entry with both parts empty, one with only a path, and
  // a path with a "./" piece, which must come back from pathAt as written and not collapsed.
  std::vector<std::pair<std::string, std::string>> added = {
      {"ui/zh-TW/a.png", "m_10"}, {"", ""}, {"e", ""}, {std::string(20000, 'p'), "long_1"},
      {"x", std::string(70000, 'v') + "_5"}, {"ui/./b.png", "mb_0x10"}};
  for (int i = 0; i < 3000; ++i) added.emplace_back("res/set/file" + std::to_string(i) + ".png", "m" + std::to_string(i) + "_64");
  // Declared outside the block so that the original list is gone when the copy is read. A copy
  // that still pointed into the first list's arena would read freed memory here.
  ManifestEntries copy;
  {
    ManifestEntries entries;
    for (const auto& [path, value] : added) entries.add(path, value);
    ASSERT_EQ(entries.size(), added.size());
    size_t i = 0;
    for (const ManifestEntry& e : entries) {
      // Compares whole entries, so the paths derived from the text must match too, not just the
      // path and value.
      EXPECT_EQ(e, ManifestEntry::of(added[i].first, added[i].second)) << "entry " << i << ": " << added[i].first.substr(0, 40);
      ++i;
    }
    EXPECT_EQ(i, added.size());
    copy = entries;
  }
  ASSERT_EQ(copy.size(), added.size());
  // Reads by index this time, where the loop above went through the iterator.
  for (size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(copy.pathAt(i), added[i].first) << "copy, entry " << i;
    EXPECT_EQ(copy.valueAt(i), added[i].second) << "copy, entry " << i;
  }
  EXPECT_EQ(copy.back(), ManifestEntry::of(added.back().first, added.back().second));
}

TEST(ManifestMapTest, ParseTable) {
  struct Case {
    std::string name, text;
    Md5Map want;
  };
  // Only the carriage return separates entries. In "a@1_1", carriage return, line feed, "b@2_2",
  // the line feed therefore starts the second path. With a line feed alone the text is one piece:
  // the value runs from the first @ to the next, giving "1_1", line feed, "b", and the rest is
  // dropped.
  const Case cases[] = {
      {"empty text", "", {}},
      {"one entry", "a.png@m1_10", {{"a.png", "m1_10"}}},
      {"trailing and doubled separators add nothing", "\ra@1_1\r\rb@2_2\r", {{"a", "1_1"}, {"b", "2_2"}}},
      {"line feed stays part of the path", "a@1_1\r\nb@2_2", {{"a", "1_1"}, {"\nb", "2_2"}}},
      {"line feed is no separator", "a@1_1\nb@2_2", {{"a", "1_1\nb"}}},
      {"later duplicate wins", "a@old_1\ra@new_2", {{"a", "new_2"}}},
      {"piece without @ adds nothing", "junk\ra@1_1", {{"a", "1_1"}}},
      {"value ends at the next @", "a@1_1@ignored@x", {{"a", "1_1"}}},
      {"empty path and value are kept", "@\rb@", {{"", ""}, {"b", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseManifest(c.text), c.want);
    Md5View view = parseManifestView(c.text);
    // The view must agree with parseManifest on every row, so it is copied into the same map type
    // to be compared.
    EXPECT_EQ(Md5Map(view.begin(), view.end()), c.want);
  }
}

TEST(ManifestMapTest, ViewOfShortEntriesGrowsAndKeepsFirstAppearanceOrder) {
  std::string text;
  // Each of the 1000 paths comes three times: path "0" gets the values 0, 1000 and 2000, and "999"
  // ends with 2999.
  for (int i = 0; i < 3000; ++i) text += std::to_string(i % 1000) + "@" + std::to_string(i) + "\r";
  Md5View view = parseManifestView(text);
  ASSERT_EQ(view.size(), 1000u);
  EXPECT_EQ(Md5Map(view.begin(), view.end()), parseManifest(text));
  // A later duplicate replaces the value in place and does not move the entry to the end.
  EXPECT_EQ(view.begin()->first, "0");
  EXPECT_EQ(view.begin()->second, "2000");  // the later value, in the first place
  ASSERT_NE(view.find("999"), nullptr);
  EXPECT_EQ(*view.find("999"), "2999");
  // Paths run from 0 to 999, so this one is absent. find answers a miss with a null pointer, also
  // on a view that was never filled, and callers must test for it before reading.
  EXPECT_EQ(view.find("1000"), nullptr);
  EXPECT_EQ(Md5View().find("x"), nullptr);
}

TEST(ManifestMapTest, Md52TableAddsToTheGivenMap) {
  // "keep" does not occur in the text and must survive: the call merges into the map and does not
  // clear it first.
  Md5Map map{{"keep", "k_1"}, {"a", "old_1"}};
  Md5Map& same = md52table(map, "a@new_2");
  EXPECT_EQ(&same, &map);
  EXPECT_EQ(map, (Md5Map{{"keep", "k_1"}, {"a", "new_2"}}));
}

TEST(ManifestMapTest, EntrySizeTable) {
  struct Case {
    std::string value;
    double size;
  };
  // The size is the number between the first underscore and the next. Spaces around it, exponents
  // and hex are read, so "1e3" gives 1000 and "0x10" gives 16; negative, infinite or unreadable
  // numbers count as 0. The last value lies above 2^53, where doubles are 2 apart, so the text and
  // the literal must both round to 12345678901234568.
  const Case cases[] = {
      {"md5_123", 123},   {"md5_0", 0},         {"md5_12_junk", 12}, {"md5", 0},   {"md5_", 0},
      {"md5_abc", 0},     {"md5_ 42 ", 42},     {"md5_1e3", 1000},   {"md5_0x10", 16},
      {"md5_-5", 0},      {"md5_inf", 0},       {"_7", 7},           {"md5_12345678901234567", 12345678901234567.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value: " + c.value);
    EXPECT_EQ(entrySize(c.value), c.size);
  }
}

TEST(ManifestMapTest, CollapsedPathsAreWhatTheFileSystemReadsBelowTheDownloadFolder) {
  // Only "./" pieces and doubled slashes go. A leading slash, a trailing "/" or "/." and every
  // ".." stay, so "a/./../b" becomes "a/../b" and not "b". A dot that is part of a name, as in
  // "c./d", is no piece of its own.
  const std::pair<std::string, std::string> cases[] = {
      {"./dot.png", "dot.png"},       {"g//h.png", "g/h.png"},     {"dir/./i.png", "dir/i.png"},
      {"./md5.txt", "md5.txt"},       {".//a/./b", "a/b"},         {"a.b/c./d", "a.b/c./d"},
      {"/abs.png", "/abs.png"},       {"/./a.png", "/a.png"},      {"a/.", "a/."},
      {"a/", "a/"},                   {"../x.png", "../x.png"},    {"a/./../b", "a/../b"},
      {"", ""},
  };
  for (const auto& [path, collapsed] : cases) {
    SCOPED_TRACE("path: " + path);
    EXPECT_EQ(collapsedPath(path), collapsed);
  }
  // The stored path takes both steps, collapsing "./" and dropping the locale folder:
  // ui/./zh-TW/a.png becomes ui/a.png.
  EXPECT_EQ(ManifestEntry::of("ui/./zh-TW/a.png", "m_1").storedPath, "ui/a.png");
  // The index's second key drops the locale folder only: the collapsed name is no key of its own.
  EXPECT_EQ(ManifestEntry::of("ui/./zh-TW/a.png", "m_1").indexPath, "ui/./a.png");
  EXPECT_EQ(ManifestEntry::of("ui//a.png", "m_1").indexPath, "ui//a.png");
}

TEST(ManifestMapTest, DifferenceRuleTable) {
  const Md5View remote = parseManifestView("same@m_10\rchanged@new_20\rmissing@m_30\remptylocal@m_40\rnosize@m");
  // "onlylocal" has no remote counterpart and must not be queued: the comparison walks the remote
  // entries and ignores what exists only locally.
  const Md5Map local{{"same", "m_10"}, {"changed", "old_20"}, {"emptylocal", ""}, {"onlylocal", "x_1"},
                     {"nosize", "other"}};
  Difference diff = differingEntries(remote, local);
  std::vector<std::string> queued;
  for (const ManifestEntry& e : diff.entries) queued.push_back(e.path + "@" + e.value);
  // Sorted so that the check does not depend on the order of diff.entries.
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"changed@new_20", "emptylocal@m_40", "missing@m_30", "nosize@m"}));
  // changed 20, missing 30 and emptylocal 40 make 90; nosize is queued as well but has no number
  // and adds 0.
  EXPECT_EQ(diff.totalSize, 90);

  EXPECT_TRUE(differingEntries({}, local).entries.empty());
  EXPECT_EQ(differingEntries({}, local).totalSize, 0);
  // An empty remote value still differs from an empty local one.
  EXPECT_EQ(differingEntries(parseManifestView("e@"), {{"e", ""}}).entries.size(), 1u);
}

TEST(ManifestMapTest, JoinedTextParsesBackAndHasNoTrailingSeparator) {
  // The key with a line feed survives the round trip because only the carriage return separates
  // entries.
  const Md5Map index{{"a/b.png", "m1_1"}, {"c.lua", "m2_2"}, {"\nd", "m3_3"}};
  std::string text = joinManifest(index);
  EXPECT_NE(text.back(), '\r');
  // Three entries need two separators. Their order in the text is left open, since the result is
  // compared as a map.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 2);
  EXPECT_EQ(parseManifest(text), index);
  EXPECT_EQ(joinManifest({}), "");
}

}  // namespace
}  // namespace launcher::formats
