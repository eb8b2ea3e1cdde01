#include "launcher/launch/run/removals.h"

#include <gtest/gtest.h>

#include "launcher/formats/md5.h"
#include "launcher/formats/xml.h"
#include "launcher/launch/trust/server_config.h"
#include "launcher/platform/fake/memory_files.h"

namespace launcher::launch {
namespace {

std::string valueOf(const std::string& content) { return formats::md5Hex(content) + "_" + std::to_string(content.size()); }

// One listed file per case on an in-memory download folder: removed only where the device holds
// what the list names and the new manifest does not name it.
TEST(RemovalsTest, AListedFileGoesOnlyWhereTheDeviceHoldsExactlyWhatTheListNames) {
  struct Case {
    const char* name;
    std::string path;
    std::string listedContent;  // what the earlier release shipped
    std::string indexContent;   // what the local index says the device holds ("" not listed)
    std::string diskContent;    // what the disk holds ("" no file)
    bool inNewManifest;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"added by the bad release", "script/extra.lua", "bad", "bad", "bad", false, true},
      {"another value in the index", "script/extra.lua", "bad", "other", "other", false, false},
      {"rewritten by the game client", "script/extra.lua", "bad", "bad", "client's", false, false},
      {"named by the new manifest", "script/extra.lua", "bad", "bad", "bad", true, false},
      {"not in the index", "script/extra.lua", "bad", "", "bad", false, false},
      {"an unsafe path", "../outside.lua", "bad", "bad", "bad", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dl = "/writable/dl/";
    platform::MemoryFiles disk{"/app/", "/writable/"};
    disk.makeDirectories(dl + "script");
    FileStore store{disk, dl};
    if (!c.diskContent.empty()) ASSERT_TRUE(store.saveFile(c.diskContent, c.path) || c.path[0] == '.');
    Md5Map local = {{"kept.png", valueOf("kept")}};
    if (!c.indexContent.empty()) local[c.path] = valueOf(c.indexContent);
    Md5View manifest;
    if (c.inNewManifest) manifest.insert_or_assign(c.path, valueOf("new"));
    std::vector<std::string> kept;
    const auto listed = removalsBeyond({{c.path, valueOf(c.listedContent)}}, manifest);
    const auto removed = applyRemovals(listed, local, store,
                                       [&kept](const std::string& relative) { kept.push_back(relative); });
    EXPECT_EQ(removed.size(), c.removed ? 1u : 0u);
    EXPECT_EQ(local.count(c.path) > 0, !c.removed && !c.indexContent.empty()) << "the index entry";
    EXPECT_EQ(local.count("kept.png"), 1u);
    if (c.path[0] != '.') {
      EXPECT_EQ(disk.isFileExist(dl + c.path), !c.removed && !c.diskContent.empty()) << "the file";
    }
    EXPECT_EQ(kept.size(), c.removed ? 1u : 0u) << "kept for the trial before it went";
  }
}

}  // namespace
}  // namespace launcher::launch

namespace launcher::launch {
namespace {

TEST(RemovalsTest, AnnouncedOnlyForAVersionTheResourcesElementNames) {
  const auto globalsWith = [](const std::string& xml) {
    platform::Globals globals;
    applyServerConfiguration(globals, formats::collect(xml).items);
    return globals;
  };
  const platform::Globals announced =
      globalsWith("<resources resversion=\"1.0.0.3\" removals=\"1.0.0.2,1.0.0.3\">http://m/res</resources>");
  EXPECT_TRUE(removalsAnnounced(announced, "1.0.0.3"));
  EXPECT_FALSE(removalsAnnounced(announced, "1.0.0.4"));
  EXPECT_FALSE(removalsAnnounced(globalsWith("<resources resversion=\"1.0.0.3\">http://m/res</resources>"), "1.0.0.3"))
      << "a document built without the list";
}

}  // namespace
}  // namespace launcher::launch
