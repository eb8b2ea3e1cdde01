// Deltas end to end: the real launcher, deltas on as by default, against nginx serving a mirror
// whose second version was published with deltas from the first; the device ends with the second
// version byte for byte, and the bytes nginx sent for it are those of the deltas and of the files
// without one, as the trace and the report said before the first file.

#include <chrono>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "launcher/formats/delta_index.h"
#include "support/png_maker.h"

namespace formats = launcher::formats;
namespace mirror = launcher::mirror;
namespace testing_support = launcher::testing_support;

namespace e2e {
namespace {

class DeltasTest : public E2eTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(serveWithNginx()); }

  // Body bytes nginx sent for URIs that contain `part`.
  long long bytesServedFor(const std::string& part) const {
    long long sum = 0;
    for (const auto& line : parseNginxLog(nginx_->accessLog()))
      if (line.uri.find(part) != std::string::npos) sum += line.bodyBytes;
    return sum;
  }
  size_t requestsLogged(const std::string& part) const {
    size_t n = 0;
    for (const auto& line : parseNginxLog(nginx_->accessLog())) n += line.uri.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(DeltasTest, V1InstalledThenV2ArrivesAsDeltasByteForByte) {
  const Tree v1 = sampleTree(1);
  const mirror::PublishResult p1 = publish(Release("1.0.0.1", v1));
  LaunchResult fresh = launch();
  ASSERT_TRUE(fresh.handedOver()) << fresh.describe();
  expectInstalled(v1);
  EXPECT_TRUE(fresh.trace.gets(".deltas/").empty()) << "a device that holds none of the files asks for no index";

  Tree v2 = v1;
  v2["script/ui/panel.lua"].replace(5000, 6, "edited");          // a text kind: diffed inflated
  v2["data/items.txt"] += "\nnew line\n";
  v2["sound/bgm.mp3"].replace(700000, 8, "8 bytes!");            // a large binary, a spilled body
  v2["image/zh-TW/logo.png"] = randomBytes(20000, 99);           // wholly new: fetched whole
  v2["script/new.lua"] = "return 1";                              // added: fetched whole
  const mirror::PublishResult p2 = publish(Release("1.0.0.2", v2));
  ASSERT_TRUE(p2.ok);
  ASSERT_EQ(p2.deltas.size(), 1u);
  EXPECT_EQ(p2.deltas[0].offers, 3u);

  LaunchResult update = launch();
  ASSERT_TRUE(update.handedOver()) << update.describe();
  expectInstalled(v2);
  expectIndex(indexOf(p2.main));

  // nginx logs a request once it has finished it, which may be after the client read it.
  const size_t asked = update.trace.gets("/res/1.0.0.2").size();
  for (int i = 0; i < 500 && requestsLogged("/res/1.0.0.2") < asked; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(requestsLogged("/res/1.0.0.2"), asked);
  long long wholeChanged = 0, wholeOthers = 0;
  for (const auto& f : p2.main) {
    if (f.path == "script/ui/panel.lua" || f.path == "data/items.txt" || f.path == "sound/bgm.mp3")
      wholeChanged += f.size;
    if (f.path == "image/zh-TW/logo.png" || f.path == "script/new.lua") wholeOthers += f.size;
  }
  const long long deltaBytes = bytesServedFor("/res/1.0.0.2.deltas/") - bytesServedFor("/res/1.0.0.2.deltas/md5zh_TW.zip.index");
  const long long fileBytes = bytesServedFor("/res/1.0.0.2/") - bytesServedFor("/res/1.0.0.2/md5");
  EXPECT_EQ(fileBytes, wholeOthers) << "only the files without a delta come whole";
  EXPECT_GT(deltaBytes, 0);
  EXPECT_LT(deltaBytes * 20, wholeChanged) << "the edits cost a few percent of the changed files";
  const auto planned = update.trace.named("downloadStart");
  ASSERT_EQ(planned.size(), 1u) << update.describe();
  EXPECT_EQ(planned[0].value("files", 0.0), 5);
  EXPECT_EQ(planned[0].value("deltas", 0.0), 3);
  EXPECT_EQ(planned[0].value("bytes", 0.0), static_cast<double>(deltaBytes + fileBytes))
      << "the size up front is what the server sent";
  EXPECT_TRUE(update.trace.named("delta_fallback").empty()) << update.describe();
  // The report of the download's start carries the same figures, for the studio's report data.
  const auto startReport = [](const LaunchResult& r) {
    for (const auto& l : r.trace.named("report"))
      if (l["body"].value("event", "") == "startdownload") return l["body"];
    return json();
  };
  const json reported = startReport(update);
  ASSERT_TRUE(reported.is_object()) << update.describe();
  EXPECT_EQ(reported.value("downloadFiles", 0), 5);
  EXPECT_EQ(reported.value("downloadDeltas", 0), 3);
  EXPECT_EQ(reported.value("downloadBytes", 0LL), deltaBytes + fileBytes);
  // v1's document announced no delta index: that report is a plain mirror's, without the fields.
  const json freshReport = startReport(fresh);
  ASSERT_TRUE(freshReport.is_object()) << fresh.describe();
  for (const char* field : {"downloadFiles", "downloadBytes", "downloadDeltas"})
    EXPECT_FALSE(freshReport.contains(field)) << field << " in " << freshReport.dump();
}

TEST_F(DeltasTest, AnEditedPictureArrivesAsAPixelDeltaByteForByte) {
  const auto picture = testing_support::texturePicture(256, 192, 11);
  Tree v1 = sampleTree(1);
  v1["image/ui/map.png"] = testing_support::pngOf(picture);
  publish(Release("1.0.0.1", v1));
  const std::vector<std::string> deltasOn = {"--set", "UseDeltas=1"};
  ASSERT_TRUE(launch(deltasOn).handedOver());
  expectInstalled(v1);

  Tree v2 = v1;
  v2["image/ui/map.png"] = testing_support::pngOf(testing_support::editedPicture(picture, 2, 12));
  const mirror::PublishResult p2 = publish(Release("1.0.0.2", v2));
  ASSERT_TRUE(p2.ok);
  const auto offers = formats::parseDeltaIndex(readWhole(siteRoot() + "res/1.0.0.2.deltas/md5zh_TW.zip.index"));
  ASSERT_TRUE(offers && offers->size() == 1u);
  EXPECT_EQ(offers->front().kind, formats::DeltaKind::Pixels);

  LaunchResult update = launch(deltasOn);
  ASSERT_TRUE(update.handedOver()) << update.describe();
  expectInstalled(v2);
  EXPECT_TRUE(update.trace.named("delta_fallback").empty()) << update.describe();
  const size_t asked = update.trace.gets("/res/1.0.0.2").size();
  for (int i = 0; i < 500 && requestsLogged("/res/1.0.0.2") < asked; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(bytesServedFor("/res/1.0.0.2/image/"), 0) << "the picture did not come whole";
  EXPECT_EQ(bytesServedFor("/res/1.0.0.2.deltas/" + offers->front().baseMd5 + "/image/ui/map.png"),
            static_cast<long long>(offers->front().deltaSize));
  EXPECT_LT(offers->front().deltaSize * 10, v2["image/ui/map.png"].size()) << "a few pixels cost a few bytes";
}

}  // namespace
}  // namespace e2e
