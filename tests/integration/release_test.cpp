// The publisher's side of a release: what `mirror publish` refuses, its release report, and the
// channel documents that promote, halt, rollback and prune leave on the mirror.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "launcher/formats/release_channel.h"
#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/core/xml_util.h"
#include "launcher/launch/trust/signed_documents.h"
#include "launcher/platform/inflate.h"
#include "publish.h"
#include "release.h"
#include "signing.h"
#include "support/temp_dir.h"

namespace launch = launcher::launch;
namespace formats = launcher::formats;
namespace platform = launcher::platform;
namespace mirror = launcher::mirror;
namespace testing_support = launcher::testing_support;

namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

// Stands in for one publisher's site. `tree` is the source to publish, `out` receives the version
// folders, `lists` receives the channel documents and `keys` is for signing keys. Because `out`
// and `lists` are separate folders, a test can tell a version that was merely published from one
// that went live.
struct Mirror {
  TempDir tree, out, lists, keys;

  // Builds the baseline that publishing accepts, so a test can change one field and know that
  // field caused the outcome. No signing key is set, so versions are unsigned unless the test
  // fills in `signKeyFile`. The bundle and app version must match the ones in `document()`, or
  // that method looks for a different file name.
  mirror::PublishOptions options(const std::string& version) const {
    mirror::PublishOptions o;
    o.source = tree.path();
    o.out = out.path();
    o.resversion = version;
    o.appversion = "1.0.5";
    o.bundle = "com.example.game";
    o.mirrorUrls = {"http://127.0.0.1:1/res"};
    o.serverlistOut = lists.path();
    o.deltasFrom = 0;
    return o;
  }
  // Expects success but does not stop the test: EXPECT_TRUE records a failure and the result is
  // still returned, so the caller can read `report` from it. Versions must be passed in rising
  // order, because publishing refuses one that is not above the newest.
  mirror::PublishResult publish(const std::string& version, const std::string& channel = "") {
    mirror::PublishOptions o = options(version);
    o.channel = channel;
    std::ostringstream log;
    mirror::PublishResult r = mirror::publish(o, log);
    EXPECT_TRUE(r.ok) << version << ": " << r.error;
    return r;
  }
  // Leaves the outcome to the caller, unlike `publish`, since several tests want a refusal.
  // `share` is a fraction, so 0.5 is half and 1 is fully live. For `channel`, nullopt uses the
  // channel the version was published to, while an empty string names production explicitly. No
  // key is passed, so a signed version is refused through this helper.
  mirror::CommandResult promote(const std::string& version, double share = 1,
                                std::optional<std::string> channel = std::nullopt) {
    mirror::PromoteOptions p;
    p.out = out.path();
    p.version = version;
    p.share = share;
    p.channel = channel;
    std::ostringstream log;
    return mirror::promote(p, log);
  }

  // What the document of a channel says: resversion, and the rollout's version and share.
  struct Document {
    // A field stays empty when its element is not in the document; tests rely on this to see that
    // there is no rollout. The share is kept as text, so it is compared with strings such as
    // "0.3".
    std::string resversion, rolloutVersion, share;
  };
  // Parses the document the way the launcher code does and picks the two elements of interest from
  // the flat list of items. `at` throws when an attribute is absent, so an incomplete element
  // fails the test instead of reading as empty.
  Document document(const std::string& channel = "") const {
    const std::string path = lists.file(formats::serverListName("com.example.game", "1.0.5", channel));
    Document d;
    auto parsed = launch::collect(readText(path));
    EXPECT_TRUE(parsed.ok()) << path;
    for (const auto& item : parsed.items) {
      const auto* e = std::get_if<launch::XmlElement>(&item);
      if (e && e->label == "resources") d.resversion = e->xarg.at("resversion");
      if (e && e->label == "rollout") {
        d.rolloutVersion = e->xarg.at("resversion");
        d.share = e->xarg.at("share");
      }
    }
    return d;
  }
};

// Every path below `root` with its content, to show that a refusal changed nothing.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Directories are recorded too, so even a new empty folder makes two snapshots differ. The map
  // sorts by path, which keeps the comparison independent of the order in which the file system
  // lists entries.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out[e.path().string()] = e.is_regular_file() ? readText(e.path().string()) : "<dir>";
  return out;
}

// Runs each table row against a fresh `Mirror`, so one refusal cannot influence the next. A row
// passes when the exit code is 2, the message names the cause, and both output folders are exactly
// as they were before the command.
TEST(MirrorPublishRefusalTest, EachRefusalIsExitTwoWithAClearMessageAndWritesNothing) {
  struct Case {
    std::string name;
    // Receives both the site and the options because some rows spoil the source tree, some spoil
    // an option, and others first publish a version to conflict with.
    std::function<void(Mirror& m, mirror::PublishOptions& o)> setUp;
    // A fragment to find in the error output, not the whole message, so the surrounding wording
    // may change.
    std::string message;
  };
  const Case cases[] = {
      {"overwrite", [](Mirror& m, auto& o) { m.publish("1.0.0.2"); o.resversion = "1.0.0.2"; }, "exists"},
      {"not above the published", [](Mirror& m, auto& o) { m.publish("1.0.0.3"); o.resversion = "1.0.0.2"; },
       "is not above 1.0.0.3"},
      {"not above, numbers compared", [](Mirror& m, auto& o) { m.publish("1.0.0.10"); o.resversion = "1.0.0.9"; },
       "is not above 1.0.0.10"},
      {"suffix compareVersions cannot order", [](Mirror&, auto& o) { o.resversion = "1.0.0.2-hotfix"; }, "malformed"},
      {"a part over 9 digits", [](Mirror&, auto& o) { o.resversion = "1.0.0.1234567890"; }, "malformed"},
      {"words", [](Mirror&, auto& o) { o.resversion = "v1 beta"; }, "malformed"},
      {"a slash", [](Mirror&, auto& o) { o.resversion = "../x"; }, "resversion"},
      {"not a url", [](Mirror&, auto& o) { o.mirrorUrls = {"not a url"}; }, "not an http:// or https:// URL"},
      {"ftp", [](Mirror&, auto& o) { o.mirrorUrls = {"ftp://host/res"}; }, "not an http:// or https:// URL"},
      {"no host", [](Mirror&, auto& o) { o.mirrorUrls = {"http:///res"}; }, "not an http:// or https:// URL"},
      {"a link", [](Mirror& m, auto&) { fs::create_symlink("ok.png", m.tree.file("alias.png")); }, "alias.png (link)"},
      {"a fifo", [](Mirror& m, auto&) { ASSERT_EQ(mkfifo(m.tree.file("pipe").c_str(), 0600), 0); },
       "pipe (special file)"},
      {"a link leaving the tree, followed",
       [](Mirror& m, auto& o) {
         // The link has an absolute target outside the tree. Following links must be switched on
         // here, otherwise the row would be refused just for being a link and the check on where
         // it leads would not be reached.
         fs::create_symlink("/etc/hostname", m.tree.file("host.txt"));
         o.followLinks = true;
       },
       "host.txt (link leaving the tree)"},
      {"the manifest's name", [](Mirror& m, auto&) { writeText(m.tree.file("md5zh_TW.zip"), "x"); }, "md5zh_TW.zip"},
      {"the manifest's name in capitals", [](Mirror& m, auto&) { writeText(m.tree.file("MD5ZH_TW.ZIP"), "x"); },
       "manifest"},
      {"the second manifest's signature", [](Mirror& m, auto&) { writeText(m.tree.file("md51.zip.sig"), "x"); },
       "manifest"},
      {"the manifest's sized envelope",
       [](Mirror& m, auto&) { writeText(m.tree.file("md5zh_TW.zip.sized.sig"), "x"); }, "manifest"},
      {"the manifest's SHA-256 list", [](Mirror& m, auto&) { writeText(m.tree.file("md5zh_TW.zip.sha256"), "x"); },
       "SHA-256 list"},
      {"the list's envelope in capitals",
       [](Mirror& m, auto&) { writeText(m.tree.file("MD51.ZIP.SHA256.SIG"), "x"); }, "SHA-256 list"},
      {"the manifest's removal list", [](Mirror& m, auto&) { writeText(m.tree.file("md5zh_TW.zip.remove"), "x"); },
       "removal list"},
      {"the local index in capitals", [](Mirror& m, auto&) { writeText(m.tree.file("MD5.TXT"), "x"); }, "local index"},
      {"a bundle leaving the folder", [](Mirror&, auto& o) { o.bundle = "x/../../evil"; }, "--bundle"},
      {"a bundle with a control byte", [](Mirror&, auto& o) { o.bundle = "com.example\x01"; }, "--bundle"},
      {"an app version of dots", [](Mirror&, auto& o) { o.appversion = "1..5"; }, "--appversion"},
      {"a missing document folder", [](Mirror& m, auto& o) { o.serverlistOut = m.lists.file("gone/"); },
       "folder does not exist"},
      {"a document file in a missing folder",
       [](Mirror& m, auto& o) { o.serverlistOut = m.lists.file("gone/list.xml"); }, "folder does not exist"},
      {"a channel that is no name", [](Mirror&, auto& o) { o.channel = "be ta"; }, "--channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mirror m;
    // Gives each row one valid file to publish, so a refusal comes from the row's own change and
    // not from an empty tree. It is also the target of the alias.png link.
    writeText(m.tree.file("ok.png"), "x");
    mirror::PublishOptions o = m.options("1.0.0.1");
    c.setUp(m, o);
    // Taken after `setUp`, because some rows publish a version there and those files must count as
    // the state before the refusal.
    const auto before = snapshot(m.out.path());
    const auto listsBefore = snapshot(m.lists.path());
    std::ostringstream out, err;
    // Goes through the command-line entry, not `mirror::publish`, since the exit code and the text
    // on the error stream are what this test is about.
    EXPECT_EQ(mirror::runPublish(o, false, out, err), 2) << err.str();
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    EXPECT_EQ(snapshot(m.out.path()), before) << "nothing written";
    EXPECT_EQ(snapshot(m.lists.path()), listsBefore);
  }
}

TEST(MirrorPublishRefusalTest, ForceReplacesAFolderAndLinksInsideTheTreeCanBeFollowed) {
  Mirror m;
  writeText(m.tree.file("ok.png"), "x");
  fs::create_directories(m.tree.file("ui"));
  // A relative link target is resolved from the link's own folder, so ui/../ok.png is ok.png at
  // the top of the tree and the link stays inside it.
  fs::create_symlink("../ok.png", m.tree.file("ui/same.png"));
  mirror::PublishOptions o = m.options("1.0.0.1");
  o.followLinks = true;
  std::ostringstream log;
  ASSERT_TRUE(mirror::publish(o, log).ok);
  EXPECT_EQ(readText(m.out.file("1.0.0.1/ui/same.png")), "x");
  // The published file must be a real copy; a copied link would depend on another path in the
  // mirror.
  EXPECT_FALSE(fs::is_symlink(m.out.file("1.0.0.1/ui/same.png")));
  writeText(m.tree.file("ok.png"), "y");
  // The same version is published a second time, which is refused as existing without `force`. The
  // changed content of ok.png shows that the folder was really replaced.
  o.force = true;
  ASSERT_TRUE(mirror::publish(o, log).ok);
  EXPECT_EQ(readText(m.out.file("1.0.0.1/ok.png")), "y");
  EXPECT_FALSE(fs::exists(m.lists.file("arealist_com.example.game_1.0.5.xml"))) << "publishing is not going live";
}

TEST(ReleaseReportTest, AddedChangedRemovedAndWhatEachVersionDownloads) {
  Mirror m;
  // Pictures are served as they are, so every size is the content's.
  writeText(m.tree.file("a.png"), "aaaa");
  writeText(m.tree.file("b.png"), "bb");
  writeText(m.tree.file("c.png"), "ccccccc");
  const mirror::ReleaseReport first = m.publish("1.0.0.1").report;
  // With no earlier version to compare against, each file counts as added: 4 + 2 + 7 = 13 bytes.
  // The one download listed is the fresh install, which takes everything.
  EXPECT_EQ(first.against, "");
  EXPECT_EQ(first.added, (std::vector<std::string>{"a.png", "b.png", "c.png"}));
  EXPECT_EQ(first.totalBytes, 13);
  ASSERT_EQ(first.downloads.size(), 1u);
  EXPECT_EQ(first.downloads[0].bytes, 13);

  // Sets up one of each kind of difference: b.png grows from 2 to 5 bytes, c.png goes away, d.png
  // arrives with 10, and a.png stays at 4 and must appear in no list.
  writeText(m.tree.file("b.png"), "BBBBB");
  fs::remove(m.tree.file("c.png"));
  writeText(m.tree.file("d.png"), "dddddddddd");
  const mirror::ReleaseReport second = m.publish("1.0.0.2").report;
  EXPECT_EQ(second.against, "1.0.0.1");
  EXPECT_EQ(second.added, std::vector<std::string>{"d.png"});
  EXPECT_EQ(second.changed, std::vector<std::string>{"b.png"});
  EXPECT_EQ(second.removed, std::vector<std::string>{"c.png"});
  EXPECT_EQ(second.files, 3u);
  EXPECT_EQ(second.totalBytes, 4 + 5 + 10);

  writeText(m.tree.file("a.png"), "A");
  mirror::PublishOptions o = m.options("1.0.0.3");
  // The report must still be worked out in full although no version folder is created, so the
  // checks below read it from the dry run.
  o.dryRun = true;
  std::ostringstream log;
  const mirror::PublishResult dry = mirror::publish(o, log);
  ASSERT_TRUE(dry.ok) << dry.error;
  EXPECT_FALSE(fs::exists(m.out.file("1.0.0.3"))) << "a dry run writes nothing";
  const mirror::ReleaseReport& third = dry.report;
  EXPECT_TRUE(third.dryRun);
  struct Want {
    std::string from;
    size_t files;
    long long bytes;
  };
  const Want want[] = {{"1.0.0.2", 1, 1}, {"1.0.0.1", 3, 1 + 5 + 10}, {"", 3, 1 + 5 + 10}};
  // Must be an ASSERT: the loop below indexes three entries and would read past the end of a
  // shorter list.
  ASSERT_EQ(third.downloads.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].from);
    EXPECT_EQ(third.downloads[i].from, want[i].from);
    EXPECT_EQ(third.downloads[i].files, want[i].files);
    EXPECT_EQ(third.downloads[i].bytes, want[i].bytes);
  }

  std::ostringstream json;
  mirror::printReportJson(third, json);
  EXPECT_NE(json.str().find("\"from\": \"1.0.0.2\""), std::string::npos) << json.str();
  EXPECT_NE(json.str().find("\"dryRun\": true"), std::string::npos) << json.str();
}

// Follows one mirror through its whole life, so each step depends on the state left by the one
// before and the order cannot be changed. After each command the channel document is read back,
// since that is what launchers act on.
TEST(ReleaseTest, PromoteRolloutHaltRollbackAndPruneWriteTheDocumentsThatSayIt) {
  Mirror m;
  writeText(m.tree.file("a.png"), "1");
  m.publish("1.0.0.1");
  EXPECT_FALSE(fs::exists(m.lists.file("arealist_com.example.game_1.0.5.xml")));
  mirror::CommandResult r = m.promote("1.0.0.1", 0.5);
  EXPECT_TRUE(r.refused) << "a rollout needs a live version for the others";
  ASSERT_TRUE(m.promote("1.0.0.1").ok);
  EXPECT_EQ(m.document().resversion, "1.0.0.1");
  EXPECT_EQ(m.document().rolloutVersion, "");

  writeText(m.tree.file("a.png"), "2");
  m.publish("1.0.0.2");
  EXPECT_EQ(m.document().resversion, "1.0.0.1") << "not live until promoted";
  // A partial promotion leaves `resversion` at the fully live version and names the new one in the
  // rollout element beside it.
  ASSERT_TRUE(m.promote("1.0.0.2", 0.3).ok);
  auto d = m.document();
  EXPECT_EQ(d.resversion, "1.0.0.1") << "old launchers and devices outside the share";
  EXPECT_EQ(d.rolloutVersion, "1.0.0.2");
  EXPECT_EQ(d.share, "0.3");

  // A halt stops offering it; devices that took it keep it.
  mirror::HaltOptions h;
  // No version is named: halt acts on whatever is being rolled out in the channel.
  h.out = m.out.path();
  std::ostringstream log;
  ASSERT_TRUE(mirror::halt(h, log).ok);
  d = m.document();
  EXPECT_EQ(d.resversion, "1.0.0.1");
  EXPECT_EQ(d.share, "0");
  EXPECT_TRUE(mirror::halt(h, log).refused) << "already halted";

  // A halted version can be promoted again, here straight to everyone.
  ASSERT_TRUE(m.promote("1.0.0.2").ok);
  EXPECT_EQ(m.document().resversion, "1.0.0.2");
  EXPECT_TRUE(m.promote("1.0.0.1").refused) << "going back is a rollback";

  // A halt at 100% goes back to the version fully live before.
  ASSERT_TRUE(mirror::halt(h, log).ok);
  d = m.document();
  EXPECT_EQ(d.resversion, "1.0.0.1");
  EXPECT_EQ(d.rolloutVersion, "1.0.0.2");
  EXPECT_EQ(d.share, "0");

  // Rollback: 1.0.0.1's content as 1.0.0.3, live at once.
  mirror::RollbackOptions b;
  b.out = m.out.path();
  b.to = "1.0.0.1";
  r = mirror::rollback(b, log);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.version, "1.0.0.3");
  EXPECT_EQ(m.document().resversion, "1.0.0.3");
  EXPECT_EQ(readText(m.out.file("1.0.0.3/a.png")), "1");
  EXPECT_EQ(readText(m.out.file("1.0.0.3/md5zh_TW.zip")), readText(m.out.file("1.0.0.1/md5zh_TW.zip")));

  mirror::StatusReport status;
  std::string error;
  ASSERT_TRUE(mirror::releaseStatus(m.out.path(), &status, &error)) << error;
  EXPECT_EQ(status.unreachable, std::vector<std::string>{"1.0.0.2"});
  std::map<std::string, std::string> states;
  for (const auto& v : status.versions) states[v.version] = v.state;
  EXPECT_EQ(states, (std::map<std::string, std::string>{
                        {"1.0.0.1", "previous"}, {"1.0.0.2", "unreachable"}, {"1.0.0.3", "live"}}));

  mirror::PruneOptions p{m.out.path(), true, 0};
  ASSERT_TRUE(mirror::prune(p, log).ok);
  EXPECT_TRUE(fs::exists(m.out.file("1.0.0.2"))) << "a dry run deletes nothing";
  p.dryRun = false;
  ASSERT_TRUE(mirror::prune(p, log).ok);
  EXPECT_FALSE(fs::exists(m.out.file("1.0.0.2")));
  EXPECT_TRUE(fs::exists(m.out.file("1.0.0.1")));
  ASSERT_TRUE(mirror::releaseStatus(m.out.path(), &status, &error)) << error;
  EXPECT_TRUE(status.unreachable.empty());

  std::string history = readText(m.out.file(mirror::kHistoryFile));
  // The quotes are part of the search, so each action has to appear as a complete quoted word in
  // the history.
  for (const char* action : {"\"publish\"", "\"promote\"", "\"halt\"", "\"rollback\"", "\"prune\""})
    EXPECT_NE(history.find(action), std::string::npos) << action;
}

TEST(ReleaseTest, ABetaChannelHasItsOwnDocumentAndOrderBesideProduction) {
  Mirror m;
  writeText(m.tree.file("a.png"), "1");
  m.publish("1.0.0.1");
  ASSERT_TRUE(m.promote("1.0.0.1").ok);
  writeText(m.tree.file("a.png"), "2");
  m.publish("1.0.0.2", "beta");
  // No channel is passed, so the "beta" recorded at publishing decides which document is written,
  // and the production document keeps 1.0.0.1.
  ASSERT_TRUE(m.promote("1.0.0.2").ok) << "to the version's own channel";
  EXPECT_EQ(m.document("beta").resversion, "1.0.0.2");
  EXPECT_EQ(m.document().resversion, "1.0.0.1");
  // The beta build goes to production after testing.
  ASSERT_TRUE(m.promote("1.0.0.2", 0.1, "").ok);
  EXPECT_EQ(m.document().rolloutVersion, "1.0.0.2");
  EXPECT_EQ(m.document().share, "0.1");
}

TEST(ReleaseTest, ASignedVersionIsPromotedOnlyWithAKeyAndAnIncompleteOneNever) {
  Mirror m;
  std::ostringstream keyOut, keyErr;
  ASSERT_EQ(mirror::runKeygen({m.keys.file("k.pem"), m.keys.file("k.pub")}, keyOut, keyErr), 0) << keyErr.str();
  writeText(m.tree.file("a.png"), "1");
  writeText(m.tree.file("b.png"), "22");
  mirror::PublishOptions o = m.options("1.0.0.1");
  o.signKeyFile = m.keys.file("k.pem");
  std::ostringstream log;
  ASSERT_TRUE(mirror::publish(o, log).ok);
  // The helper passes no key, and the refusal has to name the option that is lacking.
  mirror::CommandResult r = m.promote("1.0.0.1");
  EXPECT_TRUE(r.refused);
  EXPECT_NE(r.error.find("--sign-key"), std::string::npos) << r.error;

  // Damages the published folder, not the source tree. The next promotion does have the key, so
  // the missing file is the only reason left to refuse.
  fs::remove(m.out.file("1.0.0.1/b.png"));
  mirror::PromoteOptions p;
  p.out = m.out.path();
  p.version = "1.0.0.1";
  p.signKeyFile = m.keys.file("k.pem");
  r = mirror::promote(p, log);
  EXPECT_TRUE(r.refused);
  EXPECT_NE(r.error.find("b.png is missing"), std::string::npos) << r.error;
  // Checked after both refusals, to show that neither left a document behind.
  EXPECT_FALSE(fs::exists(m.lists.file("arealist_com.example.game_1.0.5.xml")));

  // Putting the same content back makes the version complete again, and the same options that were
  // refused now succeed.
  writeText(m.out.file("1.0.0.1/b.png"), "22");
  r = mirror::promote(p, log);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(fs::exists(m.lists.file("arealist_com.example.game_1.0.5.xml.sig")));
}

TEST(ReleaseTest, ASignedRollbackSignsTheSha256ListsForTheNewVersion) {
  Mirror m;
  std::ostringstream keyOut, keyErr;
  ASSERT_EQ(mirror::runKeygen({m.keys.file("k.pem"), m.keys.file("k.pub")}, keyOut, keyErr), 0) << keyErr.str();
  // The key is passed on as 64 hex characters, which is 32 bytes; cutting there drops whatever
  // follows in the file, such as a line end.
  const std::string publicHex = readText(m.keys.file("k.pub")).substr(0, 64);
  // The second pass deletes the lists from the source version, so rollback has to build them
  // itself and cannot simply copy them. Both passes must end with the same result.
  for (const bool listedAtPublish : {true, false}) {
    SCOPED_TRACE(listedAtPublish ? "the source has its list" : "a source published before lists");
    Mirror site;
    writeText(site.tree.file("a.png"), "one");
    writeText(site.tree.file("script/main.lua"), "return 1");
    std::ostringstream log;
    for (const char* version : {"1.0.0.1", "1.0.0.2"}) {
      mirror::PublishOptions o = site.options(version);
      o.signKeyFile = m.keys.file("k.pem");
      o.promote = true;
      ASSERT_TRUE(mirror::publish(o, log).ok);
      writeText(site.tree.file("a.png"), "two");
    }
    if (!listedAtPublish) {
      fs::remove(site.out.file("1.0.0.1/md5zh_TW.zip.sha256"));
      fs::remove(site.out.file("1.0.0.1/md5zh_TW.zip.sha256.sig"));
      for (const char* suffix : {"", ".sig", ".sized.sig"})
        fs::remove(site.out.file(std::string("1.0.0.1/md5zh_TW.zip.sha256.zip") + suffix));
    }
    mirror::RollbackOptions r;
    r.out = site.out.path();
    r.to = "1.0.0.1";
    r.signKeyFile = m.keys.file("k.pem");
    const mirror::CommandResult rolled = mirror::rollback(r, log);
    ASSERT_TRUE(rolled.ok) << rolled.error;
    const std::string list = readText(site.out.file("1.0.0.3/md5zh_TW.zip.sha256"));
    EXPECT_FALSE(launch::signedDocumentRefusal(publicHex, list, readText(site.out.file("1.0.0.3/md5zh_TW.zip.sha256.sig")),
                                               {"md5zh_TW.zip.sha256", "1.0.0.3", "zh_TW"}, 0))
        << "signed for the version it now serves";
    const auto parsed = formats::parseShaList(list);
    ASSERT_TRUE(parsed);
    ASSERT_NE(parsed->find("a.png"), nullptr);
    EXPECT_EQ(formats::sha256HexOf(parsed->find("a.png")->sha256), formats::sha256Hex("one"));
    ASSERT_NE(parsed->find("script/main.lua"), nullptr);
    // Size and hash describe the plain script: "return 1" is 8 characters.
    EXPECT_EQ(parsed->find("script/main.lua")->size, 8u) << "the script's content as stored";
    EXPECT_EQ(formats::sha256HexOf(parsed->find("script/main.lua")->sha256), formats::sha256Hex("return 1"));
    // The compressed list too, its sized envelope signed for the new version, and announced.
    const std::string packed = readText(site.out.file("1.0.0.3/md5zh_TW.zip.sha256.zip"));
    EXPECT_EQ(platform::inflateWhole(packed, 1 << 20), std::optional<std::string>(list));
    formats::EnvelopeFields fields;
    EXPECT_FALSE(launch::envelopeRefusal(publicHex, readText(site.out.file("1.0.0.3/md5zh_TW.zip.sha256.zip.sized.sig")),
                                         {"md5zh_TW.zip.sha256.zip", "1.0.0.3", "zh_TW"}, 0, &fields));
    // The envelope's size and hash must be those of the compressed bytes, not of the list inside,
    // so a download can be checked before it is unpacked.
    EXPECT_EQ(fields.size, std::optional<int64_t>(static_cast<int64_t>(packed.size())));
    EXPECT_EQ(fields.sha256Hex, formats::sha256Hex(packed));
    const std::string document = readText(site.lists.file("arealist_com.example.game_1.0.5.xml"));
    // Rollback goes live at once, so the document is already rewritten and must name the new
    // version. The leading space makes the match start at the attribute's name.
    EXPECT_NE(document.find(" sha256zip=\"1.0.0.3\""), std::string::npos) << document;
  }
}

}  // namespace
