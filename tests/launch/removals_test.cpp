#include "launcher/launch/run/removals.h"
#include "launcher/launch/run/updater.h"

#include <gtest/gtest.h>

#include "launcher/formats/md5.h"
#include "launcher/formats/xml.h"
#include "launcher/launch/trust/server_config.h"
#include "launcher/platform/fake/memory_files.h"
#include "support/signed_list.h"
#include "support/test_signer.h"
#include "updater_harness.h"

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
  EXPECT_TRUE(Updater::announced(announced, Updater::kRemovalsAttribute, "1.0.0.3"));
  EXPECT_FALSE(Updater::announced(announced, Updater::kRemovalsAttribute, "1.0.0.4"));
  EXPECT_FALSE(Updater::announced(globalsWith("<resources resversion=\"1.0.0.3\">http://m/res</resources>"),
                                 Updater::kRemovalsAttribute, "1.0.0.3"))
      << "a document built without the list";
}

// A run told which version to fetch (a cut run finished, a rollback resumed) asks for that
// version's removal list where announced, not for the one the configuration names.
TEST(RemovalsTest, TheListIsLookedUpForTheVersionTheRunFetches) {
  struct Case {
    const char* name;
    const char* announced;
    bool asked;
  };
  const Case cases[] = {
      {"announced for the fetched version", "1.0.0.1", true},
      {"announced only for the configuration's version", "1.0.0.3", false},
  };
  for (const auto& c : cases) {
    testing::World world;
    testing_support::TestSigner signer;
    world.setResource("1.0.0.3", "http://m1");
    world.globals.set(Updater::kPublicKeySetting, signer.publicKeyHex());
    world.globals.get("RESOURCE").asTable()->field("xarg").asTable()->fields[Updater::kRemovalsAttribute] = c.announced;
    // Version 1.0.0.1 signed as the publisher writes it: the manifest and its SHA-256 list.
    const std::string manifest = testing::deflated("a.png@" + valueOf("A"));
    const std::string list = testing_support::shaListOf({{"a.png", "A"}});
    using platform::FakeHttpReply;
    world.http.addRule({"md5zh_TW.zip.sha256.sig",
                        FakeHttpReply::completed(200, signer.envelope("md5zh_TW.zip.sha256", "1.0.0.1", "zh_TW", list)),
                        0.05, -1});
    world.http.addRule({"md5zh_TW.zip.sha256", FakeHttpReply::completed(200, list), 0.05, -1});
    world.http.addRule({"md5zh_TW.zip.sized.sig",
                        FakeHttpReply::completed(200, signer.sizedEnvelope("md5zh_TW.zip", "1.0.0.1", "zh_TW", manifest)),
                        0.05, -1});
    world.http.addRule({"md5zh_TW.zip.remove", FakeHttpReply::completed(404, ""), 0.05, -1});
    world.http.addRule({"md5zh_TW.zip", FakeHttpReply::completed(200, manifest), 0.05, -1});
    world.http.addRule({"a.png", FakeHttpReply::completed(200, "A"), 0.05, -1});
    LoopUpdaterHooks hooks(world.services);
    Updater up(world.services, world.store, hooks);
    up.update([](const std::string&, const platform::Value&) {}, "1.0.0.1", std::string("http://m1"));
    world.runUntil(10);
    bool manifestRead = false, asked = false;
    for (const auto& r : world.http.records()) manifestRead = manifestRead || r.url == "http://m1/1.0.0.1/md5zh_TW.zip";
    ASSERT_TRUE(manifestRead) << c.name;
    for (const auto& r : world.http.records())
      asked = asked || r.url == "http://m1/1.0.0.1/md5zh_TW.zip.remove.sig" || r.url == "http://m1/1.0.0.1/md5zh_TW.zip.remove";
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

}  // namespace
}  // namespace launcher::launch
