// Signed publishing end to end: `mirror keygen` makes the pair, `mirror publish --sign-key` signs
// the manifests, `mirror serve` serves them, and the updater over the real HTTP client with
// ResourcePublicKey set installs what is genuine and refuses a tampered file or manifest.

#include <gtest/gtest.h>

#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/trust/signed_documents.h"
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "http_test_support.h"
#include "launch/updater_harness.h"
#include "launcher/engine/director.h"
#include "launcher/launch/run/file_store.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/desktop/curl_http.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/digest.h"
#include "launcher/platform/fake/fake_native.h"
#include "launcher/platform/fake/fake_sdk.h"
#include "launcher/platform/fake/fake_video.h"
#include "launcher/platform/fake/memory_preferences.h"
#include "launcher/platform/inflate.h"
#include "launcher/platform/signature.h"
#include "publish.h"
#include "serve.h"
#include "signing.h"
#include "support/temp_dir.h"
#include "update_device.h"

namespace launch = launcher::launch;
namespace platform = launcher::platform;
namespace formats = launcher::formats;
namespace mirror = launcher::mirror;
namespace testing_support = launcher::testing_support;
namespace http_testing = launcher::http_testing;
namespace integration = launcher::integration;

namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

using integration::randomBytes;

std::string zlibOf(const std::string& data) { return launch::testing::deflated(data); }

// A fresh key pair in `folder`; the public key hex.
std::string makeKeys(const TempDir& folder) {
  std::ostringstream out, err;
  EXPECT_EQ(mirror::runKeygen({folder.file("resource.key"), folder.file("resource.pub")}, out, err), 0) << err.str();
  std::string hex = out.str();
  if (!hex.empty() && hex.back() == '\n') hex.pop_back();
  return hex;
}

TEST(MirrorKeygenTest, WritesAnOwnerOnlyPrivateKeyAndPrintsOnlyThePublicOne) {
  TempDir keys;
  std::ostringstream out, err;
  ASSERT_EQ(mirror::runKeygen({keys.file("k.pem"), keys.file("k.pub")}, out, err), 0) << err.str();
  const std::string pem = readText(keys.file("k.pem"));
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PEM, never printed";
  struct stat st {};
  ASSERT_EQ(::stat(keys.file("k.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string printed = out.str();
  ASSERT_TRUE(platform::isEd25519PublicKeyHex(printed.substr(0, printed.size() - 1))) << printed;
  EXPECT_EQ(readText(keys.file("k.pub")), printed);
  EXPECT_EQ(printed.find("PRIVATE"), std::string::npos);

  // The pair belongs together: what the private key signs, the public key verifies.
  std::string error;
  auto key = mirror::SigningKey::load(keys.file("k.pem"), &error);
  ASSERT_TRUE(key) << error;
  EXPECT_TRUE(platform::verifyEd25519(printed.substr(0, 64), "m", key->sign("m")));

  // An existing private key is never replaced, and nothing else is written then.
  std::ostringstream again, againErr;
  EXPECT_NE(mirror::runKeygen({keys.file("k.pem"), keys.file("other.pub")}, again, againErr), 0);
  EXPECT_NE(againErr.str().find("exists"), std::string::npos) << againErr.str();
  EXPECT_EQ(readText(keys.file("k.pem")), pem);
  EXPECT_FALSE(fs::exists(keys.file("other.pub")));
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(keys.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2u) << "no temp file left";
}

TEST(MirrorPublishSigningTest, EachDocumentGetsAnEnvelopeBindingItsBytesNameVersionAndLocale) {
  TempDir keys, tree, second, out, lists;
  const std::string publicHex = makeKeys(keys);
  writeText(tree.file("script/a.lua"), "print(1)");
  writeText(second.file("b.png"), "b");
  mirror::PublishOptions o;
  o.source = tree.path();
  o.second = second.path();
  o.out = out.path();
  o.resversion = "1.0.0.1";
  o.appversion = "1.0.5";
  o.bundle = "com.example.game";
  o.mirrorUrls = {"http://127.0.0.1:1/unused"};
  o.serverlistOut = lists.path();
  o.promote = true;
  o.signKeyFile = keys.file("resource.key");
  o.expires = 1900000000;
  std::ostringstream log;
  mirror::PublishResult r = mirror::publish(o, log);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.signatureFiles.size(), 11u);
  // Each document's ".sig" is the form every launcher reads (no size line, which launchers
  // before it refuse); a manifest also has the ".sized.sig" that signs its length as well.
  struct Case {
    std::string document, envelope, file, version, locale;
    std::optional<int64_t> size;
  };
  const std::string manifest = out.file("1.0.0.1/md5zh_TW.zip"), manifest1 = out.file("1.0.0.1/md51.zip");
  const std::string configuration = lists.file("arealist_com.example.game_1.0.5.xml");
  const auto sizeOf = [](const std::string& path) { return static_cast<int64_t>(fs::file_size(path)); };
  const Case cases[] = {
      {manifest, manifest + ".sig", "md5zh_TW.zip", "1.0.0.1", "zh_TW", std::nullopt},
      {manifest, manifest + ".sized.sig", "md5zh_TW.zip", "1.0.0.1", "zh_TW", sizeOf(manifest)},
      {manifest1, manifest1 + ".sig", "md51.zip", "1.0.0.1", "zh_TW", std::nullopt},
      {manifest1, manifest1 + ".sized.sig", "md51.zip", "1.0.0.1", "zh_TW", sizeOf(manifest1)},
      {configuration, configuration + ".sig", "arealist_com.example.game_1.0.5.xml", "", "", std::nullopt},
      {manifest + ".sha256", manifest + ".sha256.sig", "md5zh_TW.zip.sha256", "1.0.0.1", "zh_TW", std::nullopt},
      {manifest1 + ".sha256", manifest1 + ".sha256.sig", "md51.zip.sha256", "1.0.0.1", "zh_TW", std::nullopt},
      // The list compressed, enveloped like the manifest: launchers read the sized one first.
      {manifest + ".sha256.zip", manifest + ".sha256.zip.sig", "md5zh_TW.zip.sha256.zip", "1.0.0.1", "zh_TW",
       std::nullopt},
      {manifest + ".sha256.zip", manifest + ".sha256.zip.sized.sig", "md5zh_TW.zip.sha256.zip", "1.0.0.1", "zh_TW",
       sizeOf(manifest + ".sha256.zip")},
      {manifest1 + ".sha256.zip", manifest1 + ".sha256.zip.sig", "md51.zip.sha256.zip", "1.0.0.1", "zh_TW",
       std::nullopt},
      {manifest1 + ".sha256.zip", manifest1 + ".sha256.zip.sized.sig", "md51.zip.sha256.zip", "1.0.0.1", "zh_TW",
       sizeOf(manifest1 + ".sha256.zip")},
  };
  EXPECT_FALSE(fs::exists(configuration + ".sized.sig"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    const std::string document = readText(c.document);
    const std::string envelope = readText(c.envelope);
    const auto parsed = formats::parseEnvelope(envelope);
    ASSERT_TRUE(parsed) << envelope;
    EXPECT_EQ(parsed->fields.size, c.size);
    EXPECT_TRUE(platform::verifyEd25519(publicHex, parsed->message, parsed->signature));
    EXPECT_EQ(parsed->fields.sha256Hex, formats::sha256Hex(document));
    EXPECT_EQ(parsed->fields.file, c.file);
    EXPECT_EQ(parsed->fields.version, c.version);
    EXPECT_EQ(parsed->fields.locale, c.locale);
    EXPECT_EQ(parsed->fields.expires, std::optional<int64_t>(1900000000));
    EXPECT_FALSE(launch::signedDocumentRefusal(publicHex, document, envelope, {c.file, c.version, c.locale},
                                               1800000000));
    EXPECT_EQ(launch::signedDocumentRefusal(publicHex, document, envelope, {c.file, c.version, c.locale},
                                            1900000000),
              std::optional<std::string>("expired"));
  }
  EXPECT_EQ(log.str().find("PRIVATE"), std::string::npos);
  // The list names each file's content as stored: a text file's inflated bytes, like its md5.
  const auto list = formats::parseShaList(readText(out.file("1.0.0.1/md5zh_TW.zip.sha256")));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->entries().size(), 1u);
  EXPECT_EQ(list->entries()[0].path, "script/a.lua");
  EXPECT_EQ(list->entries()[0].size, 8u);
  EXPECT_EQ(formats::sha256HexOf(list->entries()[0].sha256), formats::sha256Hex("print(1)"));
  // The compressed list is the plain one as one zlib stream, and the document tells of it.
  for (const std::string m : {manifest, manifest1})
    EXPECT_EQ(platform::inflateWhole(readText(m + ".sha256.zip"), 1 << 20), std::optional<std::string>(readText(m + ".sha256")))
        << m;
  EXPECT_NE(readText(configuration).find(" sha256zip=\"1.0.0.1\""), std::string::npos) << readText(configuration);

  // Unsigned again: the old signatures could no longer match and go.
  o.signKeyFile.clear();
  o.force = true;
  ASSERT_TRUE(mirror::publish(o, log).ok);
  EXPECT_FALSE(fs::exists(out.file("1.0.0.1/md5zh_TW.zip.sig")));
  EXPECT_FALSE(fs::exists(out.file("1.0.0.1/md5zh_TW.zip.sized.sig")));
  EXPECT_FALSE(fs::exists(out.file("1.0.0.1/md5zh_TW.zip.sha256")));
  EXPECT_FALSE(fs::exists(out.file("1.0.0.1/md5zh_TW.zip.sha256.sig")));
  for (const char* gone : {"md5zh_TW.zip.sha256.zip", "md5zh_TW.zip.sha256.zip.sig", "md5zh_TW.zip.sha256.zip.sized.sig"})
    EXPECT_FALSE(fs::exists(out.file(std::string("1.0.0.1/") + gone))) << gone;
  EXPECT_FALSE(fs::exists(out.file("1.0.0.1/md51.zip.sig")));
  EXPECT_FALSE(fs::exists(out.file("1.0.0.1/md51.zip.sized.sig")));
  EXPECT_FALSE(fs::exists(lists.file("arealist_com.example.game_1.0.5.xml.sig")));

  // A file that holds no private key stops the publish before anything is written.
  o.signKeyFile = keys.file("resource.pub");
  o.resversion = "1.0.0.2";
  r = mirror::publish(o, log);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("no PEM Ed25519 private key"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(out.file("1.0.0.2")));
}

// The device side on the real clock and the real HTTP client, with the key as a setting.
struct Device : integration::UpdateDevice {
  Device(const std::string& downloadFolder, const std::string& scratch, const std::string& publicKeyHex)
      : UpdateDevice(downloadFolder, scratch, publicKeyHex) {}

  // One main run until "success" (true) or the first alert (false; its message in lastAlert).
  bool runUpdate(double seconds = 30) {
    launch::LoopUpdaterHooks hooks(services);
    launch::Updater updater(services, store, hooks);
    std::vector<std::string> states;
    updater.update([&](const std::string& state, const platform::Value&) { states.push_back(state); });
    const size_t alertsBefore = native.alerts.size();
    const bool done = http_testing::pumpUntil(
        loop, [&] { return (!states.empty() && states.back() == "success") || native.alerts.size() > alertsBefore; },
        seconds);
    EXPECT_TRUE(done) << "the run neither ended nor alerted";
    if (native.alerts.size() > alertsBefore) {
      lastAlert = native.alerts.back().message;
      return false;
    }
    updater.updateFinalResInfo();
    return done;
  }

  std::vector<std::string> traced(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& [name, fields] : trace.records)
      if (name == event) out.push_back(fields.empty() ? "" : fields[0].second.toText());
    return out;
  }

  // Each bad_signature as "url reason".
  std::vector<std::string> refusedSignatures() const {
    std::vector<std::string> out;
    for (const auto& [name, fields] : trace.records)
      if (name == "bad_signature") out.push_back(fields.at(0).second.toText() + " " + fields.at(1).second.toText());
    return out;
  }

  std::string lastAlert;
};

// `mirror serve` over `root`, without a line per request.
mirror::ServeOptions quietServe(const TempDir& root) {
  mirror::ServeOptions o;
  o.root = root.path();
  o.verbose = false;
  return o;
}

// A publish of `tree` into `root` as 1.0.0.1, signed with the key in `keys`, served from `mirrorUrls`.
mirror::PublishOptions signedPublish(const TempDir& tree, const TempDir& root, const TempDir& keys,
                                     std::vector<std::string> mirrorUrls) {
  mirror::PublishOptions o;
  o.source = tree.path();
  o.out = root.path();
  o.resversion = "1.0.0.1";
  o.appversion = "1.0.5";
  o.bundle = "com.example.game";
  o.mirrorUrls = std::move(mirrorUrls);
  o.signKeyFile = keys.file("resource.key");
  return o;
}

TEST(SignedUpdateIntegrationTest, GenuineFilesInstallAndATamperedFileOrManifestIsRefused) {
  TempDir keys, tree, mirrorRoot, dl, scratch;
  const std::string publicHex = makeKeys(keys);
  writeText(tree.file("script/main.lua"), "return {start = function() end}");
  writeText(tree.file("res/zh-TW/logo.png"), randomBytes(50000, 1));
  writeText(tree.file("res/big.bin"), randomBytes(3 << 20, 2));  // a body that spills to disk

  mirror::Server server(quietServe(mirrorRoot));
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  mirror::PublishOptions o = signedPublish(tree, mirrorRoot, keys, {server.baseUrl()});
  std::ostringstream log;
  ASSERT_TRUE(mirror::publish(o, log).ok);

  const std::string mirrors = server.baseUrl() + "," + server.baseUrl();
  {
    SCOPED_TRACE("fresh install");
    Device device(dl.path(), scratch.path(), publicHex);
    device.setMirrors(mirrors, "1.0.0.1");
    const int64_t before = server.requestsHandled();
    ASSERT_TRUE(device.runUpdate()) << device.lastAlert;
    EXPECT_EQ(server.requestsHandled() - before, 4 + 3) << "manifest, signature, SHA-256 list and its envelope, three files";
    EXPECT_EQ(readText(dl.file("script/main.lua")), "return {start = function() end}");
    EXPECT_EQ(readText(dl.file("res/logo.png")), randomBytes(50000, 1));
    EXPECT_TRUE(readText(dl.file("res/big.bin")) == randomBytes(3 << 20, 2));
    // Nothing refused; the run's cost up front, whole files on a fresh device.
    ASSERT_EQ(device.trace.records.size(), 1u);
    EXPECT_EQ(device.trace.records[0].event, "downloadStart");
    EXPECT_EQ(device.trace.records[0].fields.at(0), (platform::Trace::Fields::value_type{"files", 3.0}));
    EXPECT_EQ(device.trace.records[0].fields.at(2), (platform::Trace::Fields::value_type{"deltas", 0.0}));
  }

  // Version 2 changes the script; the mirror then serves something else under its name.
  writeText(tree.file("script/main.lua"), "return {start = function() print('v2') end}");
  o.resversion = "1.0.0.2";
  ASSERT_TRUE(mirror::publish(o, log).ok);
  const std::string served = mirrorRoot.file("1.0.0.2/script/main.lua");
  const std::string genuine = readText(served);
  writeText(served, zlibOf("os.execute('rm -rf /')"));
  {
    SCOPED_TRACE("tampered file");
    Device device(dl.path(), scratch.path(), publicHex);
    device.setMirrors(mirrors, "1.0.0.2");
    EXPECT_FALSE(device.runUpdate());
    EXPECT_EQ(device.lastAlert, "資源下載錯誤,請檢查您的網路。");
    EXPECT_EQ(readText(dl.file("script/main.lua")), "return {start = function() end}") << "the old file stays";
    const auto refused = device.traced("bad_checksum");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front(), "script/main.lua");
    for (auto& e : fs::recursive_directory_iterator(dl.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path() << " left behind";
  }

  // The genuine file back, but a manifest that is not the signed one.
  writeText(served, genuine);
  const std::string manifestPath = mirrorRoot.file("1.0.0.2/md5zh_TW.zip");
  auto text = platform::inflateWhole(readText(manifestPath), 1 << 20);
  ASSERT_TRUE(text);
  const std::string evil = "os.exit()";
  writeText(mirrorRoot.file("1.0.0.2/script/evil.lua"), zlibOf(evil));
  writeText(manifestPath, zlibOf(*text + "\rscript/evil.lua@" + platform::md5Hex(evil) + "_20"));
  {
    SCOPED_TRACE("tampered manifest");
    Device device(dl.path(), scratch.path(), publicHex);
    device.setMirrors(mirrors, "1.0.0.2");
    const int64_t before = server.requestsHandled();
    EXPECT_FALSE(device.runUpdate());
    EXPECT_EQ(device.lastAlert, "連接資原始伺服器失敗,請檢查您的網路。");
    EXPECT_EQ(server.requestsHandled() - before, 4) << "manifest and signature on each mirror, no file";
    EXPECT_EQ(device.traced("bad_signature").size(), 2u);
    EXPECT_FALSE(fs::exists(dl.file("script/evil.lua")));
    EXPECT_EQ(readText(dl.file("script/main.lua")), "return {start = function() end}");
  }
}

// Against `mirror serve` with a really signed mirror: the sized envelope comes before the
// manifest, a mirror without it never gets a manifest request, and a manifest body longer than
// the signed size (here one that never ends) is cut there, the next mirror then serving.
TEST(SignedUpdateIntegrationTest, TheManifestIsReadNoFurtherThanItsSignedSize) {
  TempDir keys, tree, mirrorRoot;
  const std::string publicHex = makeKeys(keys);
  writeText(tree.file("res/a.png"), randomBytes(20000, 3));
  mirror::Server server(quietServe(mirrorRoot));
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  mirror::PublishOptions o = signedPublish(tree, mirrorRoot, keys, {server.baseUrl()});
  std::ostringstream log;
  ASSERT_TRUE(mirror::publish(o, log).ok);
  const int64_t manifestSize = static_cast<int64_t>(fs::file_size(mirrorRoot.file("1.0.0.1/md5zh_TW.zip")));

  struct Case {
    std::string name, faults, reason;
    int64_t requests;  // of the run: envelopes, manifests, the SHA-256 list and its envelope, the file
  };
  const Case cases[] = {
      {"a manifest that never ends", R"([{"regex": "/md5zh_TW\\.zip$", "endless": true, "times": 1}])", "size",
       2 + 2 + 2 + 1},
      {"the envelope missing", R"([{"regex": "\\.sized\\.sig$", "status": 404, "times": 1}])", "missing", 1 + 2 + 2 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dl, scratch;
    std::string parseError;
    auto plan = mirror::FaultPlan::parse(c.faults, &parseError);
    ASSERT_TRUE(plan) << parseError;
    server.setFaults(std::move(*plan));
    Device device(dl.path(), scratch.path(), publicHex);
    device.setMirrors(server.baseUrl() + "," + server.baseUrl(), "1.0.0.1");
    const int64_t requestsBefore = server.requestsHandled(), bytesBefore = device.http.bodyBytesReceived();
    ASSERT_TRUE(device.runUpdate()) << device.lastAlert;
    EXPECT_TRUE(readText(dl.file("res/a.png")) == randomBytes(20000, 3));
    EXPECT_EQ(server.requestsHandled() - requestsBefore, c.requests);
    EXPECT_EQ(device.refusedSignatures(), std::vector<std::string>{server.baseUrl() + "/1.0.0.1/md5zh_TW.zip.sized.sig " + c.reason});
    // What the launcher read: the genuine run's bodies, and of the endless one no more than its
    // bound lets through (without the bound it reads 16 MiB of it). Counted where it is read, not
    // where the mirror wrote, which includes what the kernel's socket buffers absorbed.
    const int64_t received = device.http.bodyBytesReceived() - bytesBefore;
    EXPECT_LT(received, manifestSize + 20000 + (2 << 20)) << received << " body bytes received";
  }
}

// A mirror published now holds the SHA-256 list plain and compressed, and its document announces
// the compressed one. A device that reads the announcement takes the compressed list, envelope
// first and no further than its signed size; one that does not (a launcher that predates it:
// RESOURCE without the attribute) takes the plain list as before, from the same mirror.
TEST(SignedUpdateIntegrationTest, TheCompressedListIsReadWhereAnnouncedAndNoFurtherThanItsSignedSize) {
  TempDir keys, tree, mirrorRoot, lists;
  const std::string publicHex = makeKeys(keys);
  // Enough files that the list is worth compressing; every entry is checked against it.
  for (int i = 0; i < 200; ++i) writeText(tree.file("res/tiles/t" + std::to_string(i) + ".png"), randomBytes(64, i));
  mirror::Server server(quietServe(mirrorRoot));
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  mirror::PublishOptions o = signedPublish(tree, mirrorRoot, keys, {server.baseUrl(), server.baseUrl()});
  o.serverlistOut = lists.path();
  o.promote = true;
  std::ostringstream log;
  ASSERT_TRUE(mirror::publish(o, log).ok) << log.str();
  const std::string document = readText(lists.file("arealist_com.example.game_1.0.5.xml"));
  const int64_t plainSize = static_cast<int64_t>(fs::file_size(mirrorRoot.file("1.0.0.1/md5zh_TW.zip.sha256")));
  const int64_t packedSize = static_cast<int64_t>(fs::file_size(mirrorRoot.file("1.0.0.1/md5zh_TW.zip.sha256.zip")));
  ASSERT_LT(packedSize * 2, plainSize);

  struct Case {
    std::string name;
    bool announced;
    std::string faults;
    std::vector<std::string> lists;  // the list and its envelope, as the device reads them
    int64_t requests;                // of the run
    std::string refused;             // "url reason" of bad_signature; "" for none
  };
  const std::string sized = "md5zh_TW.zip.sha256.zip.sized.sig", packed = "md5zh_TW.zip.sha256.zip";
  const Case cases[] = {
      {"a launcher that predates the announcement", false, "[]", {"md5zh_TW.zip.sha256.sig", "md5zh_TW.zip.sha256"},
       4 + 200, ""},
      {"announced", true, "[]", {sized, packed}, 4 + 200, ""},
      {"announced, a compressed list that never ends", true,
       R"([{"regex": "/md5zh_TW\\.zip\\.sha256\\.zip$", "endless": true, "times": 1}])", {sized, packed},
       4 + 4 + 200, server.baseUrl() + "/1.0.0.1/" + sized + " size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dl, scratch;
    std::string parseError;
    auto plan = mirror::FaultPlan::parse(c.faults, &parseError);
    ASSERT_TRUE(plan) << parseError;
    server.setFaults(std::move(*plan));
    Device device(dl.path(), scratch.path(), publicHex);
    if (c.announced) {
      ASSERT_TRUE(device.applyServerList(document));
    } else {
      device.setMirrors(server.baseUrl() + "," + server.baseUrl(), "1.0.0.1");
    }
    const int64_t requestsBefore = server.requestsHandled(), bytesBefore = device.http.bodyBytesReceived();
    ASSERT_TRUE(device.runUpdate()) << device.lastAlert;
    EXPECT_TRUE(readText(dl.file("res/tiles/t199.png")) == randomBytes(64, 199));
    EXPECT_EQ(server.requestsHandled() - requestsBefore, c.requests);
    EXPECT_EQ(device.refusedSignatures(), c.refused.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.refused});
    // Exactly the bodies of the manifest, its sized envelope, the list the device reads and its
    // envelope, and the files; of the endless body no more than the signed size lets through
    // (socket buffers aside, counted where the device reads).
    int64_t bodies = 200 * 64;
    for (const std::string& name : {std::string("md5zh_TW.zip"), std::string("md5zh_TW.zip.sized.sig"), c.lists[0], c.lists[1]})
      bodies += static_cast<int64_t>(fs::file_size(mirrorRoot.file("1.0.0.1/" + name)));
    const int64_t received = device.http.bodyBytesReceived() - bytesBefore;
    if (c.refused.empty()) {
      EXPECT_EQ(received, bodies);
    } else {
      EXPECT_LT(received, 2 * bodies + (2 << 20)) << received << " body bytes received";
    }
  }
}

}  // namespace
