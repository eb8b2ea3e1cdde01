// What the publisher trusts when it releases: the served documents say what is live, the history
// is a journal anyone with write access can edit, the mirror can be copied anywhere, a refusal
// changes nothing, and a command killed at any step leaves a folder the next one completes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "launcher/formats/release_channel.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/formats/temp_name.h"
#include "launcher/platform/signature.h"
#include "publish.h"
#include "release.h"
#include "signing.h"
#include "support/temp_dir.h"

namespace formats = launcher::formats;
namespace platform = launcher::platform;
namespace mirror = launcher::mirror;
namespace testing_support = launcher::testing_support;

namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

constexpr const char* kDocument = "arealist_com.example.game_1.0.5.xml";

// The file's bytes, false when it is not there.
bool readIf(const std::string& path, std::string* bytes) {
  // Opened as binary because digests and signatures are taken over the exact bytes. When the file
  // cannot be opened, *bytes keeps its old value, and the false result lets a caller tell a
  // missing file from an empty one.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  // Inserting an empty file's buffer puts the stream in a failed state, but str() still gives "",
  // so an empty file counts as read.
  text << in.rdbuf();
  *bytes = text.str();
  return true;
}

// A studio's site: www/res (the mirror folder) and www/serverlist beside it, a tree, a key.
struct Site {
  // The mirror, the documents, the tree and the key all lie below this one folder, so a snapshot
  // of root also notices a command that touches the key or the source tree.
  TempDir root;
  std::string key, publicHex;

  // The folders must exist before the first publish: a missing document folder is itself one of
  // the refusals tested below. The private key goes to a file because the commands take a key
  // path, while the public half stays in memory for readerRefusal.
  Site() {
    fs::create_directories(root.file("www/res"));
    fs::create_directories(root.file("www/serverlist"));
    fs::create_directories(root.file("tree"));
    auto k = mirror::SigningKey::generate();
    key = root.file("resource.key");
    writeText(key, k->privateKeyPem());
    publicHex = k->publicKeyHex();
  }
  // Has no trailing slash, so callers add their own "/" before a version or the history file name.
  std::string out() const { return root.file("www/res"); }
  // Built from the fixed layout rather than taken from a command's result, so a command that
  // writes its document elsewhere shows up as a missing or unchanged file here.
  std::string document() const { return root.file(std::string("www/serverlist/") + kDocument); }

  // Rewrites the single file a.png before publishing, so the content tells versions apart: after a
  // rollback to the version published with "one", the new folder must hold "one" again. The
  // promote option is not set here; tests promote in a separate step.
  mirror::PublishResult publish(const std::string& version, const std::string& content, bool signedToo = true) {
    writeText(root.file("tree/a.png"), content);
    mirror::PublishOptions o;
    o.source = root.file("tree");
    o.out = out();
    o.resversion = version;
    o.appversion = "1.0.5";
    o.bundle = "com.example.game";
    // This address is only recorded in the documents; nothing in these tests downloads from it.
    o.mirrorUrls = {"http://127.0.0.1:1/res"};
    // A folder rather than a file name, so the publisher names the document itself, and that name
    // has to agree with kDocument.
    o.serverlistOut = root.file("www/serverlist/");
    o.deltasFrom = 0;
    o.notes = "build " + version;
    if (signedToo) o.signKeyFile = key;
    std::ostringstream log;
    mirror::PublishResult r = mirror::publish(o, log);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. The
    // result is returned even after a failure.
    EXPECT_TRUE(r.ok) << version << ": " << r.error;
    return r;
  }
  mirror::PromoteOptions promoteOptions(const std::string& version, double share = 1) const {
    mirror::PromoteOptions p;
    p.out = out();
    p.version = version;
    p.share = share;
    p.signKeyFile = key;
    return p;
  }
  mirror::CommandResult promote(const std::string& version, double share = 1) const {
    std::ostringstream log;
    return mirror::promote(promoteOptions(version, share), log);
  }
  // Takes no version: the command works out what to stop, and what to go back to, from the site
  // itself.
  mirror::CommandResult halt() const {
    mirror::HaltOptions h;
    h.out = out();
    h.signKeyFile = key;
    std::ostringstream log;
    return mirror::halt(h, log);
  }
  mirror::CommandResult rollback(const std::string& to, const std::string& resversion = "") const {
    mirror::RollbackOptions b;
    b.out = out();
    b.to = to;
    b.resversion = resversion;
    b.signKeyFile = key;
    std::ostringstream log;
    return mirror::rollback(b, log);
  }
  // Undo is a mode of promote, and it is used without a version, hence the empty string.
  mirror::CommandResult undo() const {
    mirror::PromoteOptions p = promoteOptions("");
    p.undo = true;
    std::ostringstream log;
    return mirror::promote(p, log);
  }
  // A failed status is recorded as a test failure, and the report is still returned, so callers
  // should check for empty lists before using them.
  mirror::StatusReport status() const {
    mirror::StatusReport report;
    std::string error;
    EXPECT_TRUE(mirror::releaseStatus(out(), &report, &error)) << error;
    return report;
  }
  // The resversion the default document serves, and whether its envelope is its own.
  std::string served() const {
    const std::string text = readText(document());
    const size_t at = text.find("resversion=\"");
    return at == std::string::npos ? "" : text.substr(at + 12, text.find('"', at + 12) - at - 12);
  }
  // Compares only the digest in the envelope with the document's. The signature is not verified
  // here; readerRefusal does that. An envelope that does not parse counts as a mismatch.
  bool pairMatches() const {
    const auto envelope = formats::parseEnvelope(readText(document() + ".sig"));
    return envelope && envelope->fields.sha256Hex == formats::sha256Hex(readText(document()));
  }
  // What a signed launcher reading the default document now gets, as it reads it: the document,
  // its envelope, and on a digest mismatch the pair envelope; "" when it accepts it, else the
  // refusal. `plain`: as launchers that do not know the pair envelope.
  std::string readerRefusal(bool plain = false) const {
    // The order of reads is the point: document, then envelope, then pair envelope, with a release
    // possibly replacing files in between. Reading them in another order would test a different
    // race from the one a launcher meets.
    std::string bytes, envelope, pair;
    if (!readIf(document(), &bytes)) return "missing";
    if (!readIf(document() + ".sig", &envelope)) return "no envelope";
    const platform::ExpectedDocument expected{kDocument, "", ""};
    const auto refusal = platform::signedDocumentRefusal(publicHex, bytes, envelope, expected, 0);
    // Only a digest mismatch leads on to the pair envelope, since that is what a document and
    // envelope from two different moments look like. Another refusal, such as a bad signature, is
    // final. No refusal at all becomes "".
    if (!refusal || *refusal != "digest" || plain) return refusal.value_or("");
    if (!readIf(document() + ".pair.sig", &pair)) return "digest, no pair";
    return platform::pairEnvelopeRefusal(publicHex, bytes, pair, expected, 0).value_or("");
  }
  // Temp files of atomic writes left in the documents' folder.
  size_t tempFiles() const {
    // Looks only in the documents' folder, not in the mirror folder, and adds 1 for each name that
    // isTempFileName accepts.
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root.file("www/serverlist")))
      n += formats::isTempFileName(e.path().filename().string());
    return n;
  }
  void appendHistory(const std::string& line) const {
    // Rewrites the journal as plain text, bypassing the commands and their checks, the way a
    // person with an editor would. The journal holds one JSON record per line, so the line feed
    // keeps a later record from joining this one.
    const std::string file = out() + "/" + mirror::kHistoryFile;
    writeText(file, readText(file) + line + "\n");
  }
};

// Every path below `root` with its content: a refusal must leave it as it was.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Keys are relative to `root`, and folders get an entry of their own, so a folder created or
  // removed while empty is noticed too. Modification times and permissions are not part of the
  // comparison.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out[e.path().lexically_relative(root).string()] = e.is_regular_file() ? readText(e.path().string()) : "<dir>";
  return out;
}

// Looks at the first channel only, which is enough because the sites here release to the default
// channel alone. A report without channels gives "".
std::string liveOf(const mirror::StatusReport& status) {
  return status.channels.empty() ? "" : status.channels.front().live;
}

TEST(ReleaseJournalTest, ACopiedSiteReleasesIntoItsOwnDocumentsAndRelativePathsWorkFromAnyFolder) {
  Site site;
  // The working folder belongs to the whole process, so it is remembered here and put back before
  // the absolute-path commands run.
  const fs::path here = fs::current_path();
  // Published with paths relative to the working folder, as a CI job does.
  fs::current_path(site.root.path());
  {
    writeText(site.root.file("tree/a.png"), "one");
    mirror::PublishOptions o;
    // This and the paths below resolve against the site's root, which is the working folder at
    // this point.
    o.source = "tree";
    o.out = "www/res";
    o.resversion = "1.0.0.1";
    o.appversion = "1.0.5";
    o.bundle = "com.example.game";
    o.mirrorUrls = {"http://127.0.0.1:1/res"};
    o.serverlistOut = "www/serverlist/";
    o.deltasFrom = 0;
    o.signKeyFile = site.key;
    o.promote = true;
    std::ostringstream log;
    const auto r = mirror::publish(o, log);
    ASSERT_TRUE(r.ok) << r.error;
  }
  // From here on the commands run from another folder than the one the site was published from.
  // The promote below can only find the document if its recorded place does not depend on the
  // working folder.
  fs::current_path(here);
  site.publish("1.0.0.2", "two");
  ASSERT_TRUE(site.promote("1.0.0.2").ok);
  // An absolute path in the journal would travel with a copy of the site and send the copy's
  // releases into the original's documents.
  EXPECT_EQ(readText(site.out() + "/" + mirror::kHistoryFile).find(site.root.path()), std::string::npos)
      << "no absolute path is recorded";

  // A staging copy of the whole site, rolled back there; production is untouched.
  TempDir staging;
  // Only www is copied. The key stays with the original site and is passed to the rollback by its
  // path.
  fs::copy(site.root.file("www"), staging.file("www"), fs::copy_options::recursive);
  const auto production = snapshot(site.root.file("www"));
  mirror::RollbackOptions b;
  b.out = staging.file("www/res");
  b.to = "1.0.0.1";
  b.signKeyFile = site.key;
  std::ostringstream log;
  const mirror::CommandResult rolled = mirror::rollback(b, log);
  ASSERT_TRUE(rolled.ok) << rolled.error;
  EXPECT_EQ(rolled.documentPath, staging.file(std::string("www/serverlist/") + kDocument));
  EXPECT_NE(readText(rolled.documentPath).find("resversion=\"1.0.0.3\""), std::string::npos);
  EXPECT_EQ(snapshot(site.root.file("www")), production) << "the original site is not the copy's";
  EXPECT_EQ(site.served(), "1.0.0.2");
}

TEST(ReleaseJournalTest, EveryRefusalIsExitTwoAndChangesNothingOnTheSite) {
  struct Case {
    std::string name;
    // These lambdas return void, so ASSERT can be used inside them, but a failing one leaves only
    // the lambda and the case still goes on.
    std::function<void(Site&)> setUp;  // after 1.0.0.1 live and 1.0.0.2 published
    std::function<mirror::CommandResult(Site&)> run;
    std::string message;
  };
  const Case cases[] = {
      {"promote an unknown version", [](Site&) {}, [](Site& s) { return s.promote("1.0.0.9"); }, "never published"},
      {"promote below the live", [](Site& s) { ASSERT_TRUE(s.promote("1.0.0.2").ok); },
       [](Site& s) { return s.promote("1.0.0.1"); }, "is below the live"},
      {"promote a signed version without a key", [](Site&) {},
       [](Site& s) {
         // The version was published with a signature, so promoting it with the key path emptied
         // has to be refused rather than replace a signed document with an unsigned one.
         auto p = s.promoteOptions("1.0.0.2");
         p.signKeyFile.clear();
         std::ostringstream log;
         return mirror::promote(p, log);
       },
       "give --sign-key"},
      {"promote an incomplete version", [](Site& s) { fs::remove(s.out() + "/1.0.0.2/a.png"); },
       [](Site& s) { return s.promote("1.0.0.2"); }, "a.png is missing"},
      {"halt with nothing earlier", [](Site&) {}, [](Site& s) { return s.halt(); }, "no earlier version"},
      {"halt twice", [](Site& s) { ASSERT_TRUE(s.promote("1.0.0.2", 0.5).ok); ASSERT_TRUE(s.halt().ok); },
       [](Site& s) { return s.halt(); }, "already halted"},
      {"rollback to an unknown version", [](Site&) {}, [](Site& s) { return s.rollback("1.0.0.9"); },
       "never published"},
      {"rollback numbered below", [](Site&) {}, [](Site& s) { return s.rollback("1.0.0.1", "1.0.0.2"); },
       "is not above"},
      {"rollback numbered with a leading zero", [](Site&) {}, [](Site& s) { return s.rollback("1.0.0.1", "1.0.0.07"); },
       "leading zero"},
      // The refusal that used to come after the copy: the document's folder is gone.
      {"rollback whose document folder is gone", [](Site& s) { fs::remove_all(s.root.file("www/serverlist")); },
       [](Site& s) { return s.rollback("1.0.0.1"); }, "folder does not exist"},
      {"rollback onto an incomplete live version", [](Site& s) { fs::remove(s.out() + "/1.0.0.1/a.png"); },
       [](Site& s) { return s.rollback("1.0.0.1"); }, "a.png is missing"},
      {"undo with no promote before", [](Site&) {}, [](Site& s) { return s.undo(); }, "there is no document before"},
      {"undo after a halt", [](Site& s) { ASSERT_TRUE(s.promote("1.0.0.2", 0.5).ok); ASSERT_TRUE(s.halt().ok); },
       [](Site& s) { return s.undo(); }, "not a promote"},
      {"undo of a document changed by hand",
       [](Site& s) {
         ASSERT_TRUE(s.promote("1.0.0.2", 0.5).ok);
         // One extra line feed changes the document's bytes, which is enough for undo to see that
         // it is not what the promote wrote and to leave the hand edit alone.
         writeText(s.document(), readText(s.document()) + "\n");
       },
       [](Site& s) { return s.undo(); }, "not the one its last promote wrote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh site per case, so one case's damage, such as a deleted folder, cannot reach the
    // next.
    Site site;
    site.publish("1.0.0.1", "one");
    ASSERT_TRUE(site.promote("1.0.0.1").ok);
    site.publish("1.0.0.2", "two");
    c.setUp(site);
    // Taken after setUp, so the changes a case makes on purpose belong to the expected state and
    // only the refused command's own writes would differ.
    const auto before = snapshot(site.root.path());
    const mirror::CommandResult r = c.run(site);
    EXPECT_EQ(r.exitCode(), 2) << r.error;
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    EXPECT_EQ(snapshot(site.root.path()), before) << "nothing written";
  }
}

TEST(ReleaseJournalTest, StatusAndEveryCommandGoByTheServedDocumentNotAHandEditedHistory) {
  Site site;
  site.publish("1.0.0.1", "one");
  ASSERT_TRUE(site.promote("1.0.0.1").ok);
  site.publish("1.0.0.2", "two");
  ASSERT_TRUE(site.promote("1.0.0.2").ok);
  // Someone edits the journal to say 1.0.0.1 is live and 1.0.0.2 never went out.
  site.appendHistory(R"({"action":"promote","channel":"","version":"1.0.0.1","share":1,"state":{"bundle":)"
                     R"("com.example.game","appversion":"1.0.5","channel":"","live":"1.0.0.1","rollout":"",)"
                     R"("share":0,"previousLive":"","documentPath":"../serverlist/arealist_com.example.game_1.0.5.xml"}})");
  const mirror::StatusReport status = site.status();
  EXPECT_EQ(liveOf(status), "1.0.0.2") << "what devices are served";
  // ASSERT, because front() on an empty list is undefined behaviour.
  ASSERT_FALSE(status.warnings.empty());
  EXPECT_NE(status.warnings.front().find("the document serves 1.0.0.2"), std::string::npos) << status.warnings.front();
  std::ostringstream log;
  ASSERT_TRUE(mirror::prune({site.out(), false, 0}, log).ok);
  EXPECT_TRUE(fs::exists(site.out() + "/1.0.0.2")) << "the live version is never pruned";
  // A halt goes back from what is served: 1.0.0.1 was live before 1.0.0.2.
  ASSERT_TRUE(site.halt().ok);
  EXPECT_EQ(site.served(), "1.0.0.1");
  EXPECT_TRUE(site.pairMatches());
}

TEST(ReleaseJournalTest, ATamperedHistoryNeverAbortsNorSteersADeleteOrAWriteOutsideTheSite) {
  struct Case {
    std::string name, line;
  };
  // The fields the forged publish records share. The text has no outer braces: each case opens the
  // record, adds its own version or folder, and closes with "}}".
  const std::string record =
      R"("bundle":"com.example.game","appversion":"1.0.5","channel":"","locale":"zh_TW","mirrorUrls":["http://h/res"])";
  const Case cases[] = {
      {"a version that climbs out", R"({"action":"publish","version":"../../victim","record":{"version":"../../victim",)" +
                                        record + "}}"},
      {"an absolute version", R"({"action":"publish","version":"/VICTIM","record":{"version":"/VICTIM",)" + record + "}}"},
      {"a document folder that climbs out",
       R"({"action":"publish","version":"1.0.0.5","record":{"version":"1.0.0.5","serverlistOut":"../../victim/",)" +
           record + "}}"},
      {"an absolute document folder",
       R"({"action":"publish","version":"1.0.0.5","record":{"version":"1.0.0.5","serverlistOut":"/VICTIM/",)" + record +
           "}}"},
      {"a state whose document climbs out",
       R"({"action":"promote","state":{"bundle":"com.example.game","appversion":"1.0.5","channel":"","live":"1.0.0.1",)"
       R"("documentPath":"../../victim/x.xml"}})"},
      {"wrong JSON types", R"({"action":"promote","time":"noon","share":"all","version":7,"state":{"live":[1],"share":"x"}})"},
      {"a record of wrong types", R"({"action":"publish","record":{"version":5,"second":"yes","config":{"a":1}}})"},
      {"pruned versions of wrong types", R"({"action":"prune","versions":[1,{"a":2},"../../victim"]})"},
      {"an array", "[1,2,3]"},
      {"no JSON", "not json at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    // The victim: a folder beside the site, holding what prune would take for a version.
    const std::string victim = site.root.file("victim");
    fs::create_directories(victim);
    writeText(victim + "/md5zh_TW.zip", "x");
    site.publish("1.0.0.1", "one");
    ASSERT_TRUE(site.promote("1.0.0.1").ok);
    site.publish("1.0.0.2", "two");
    ASSERT_TRUE(site.promote("1.0.0.2").ok);
    std::string line = c.line;
    // The victim's absolute path is known only once the site exists, so the cases carry a marker
    // of 7 characters that is filled in here. The loop repeats until no marker is left; the
    // folder's own name is lower case, so the inserted name does not match again.
    for (size_t at; (at = line.find("/VICTIM")) != std::string::npos;) line.replace(at, 7, victim);
    // Appended after the real releases, so the forged line is the newest record, the one a reader
    // of the journal would be most inclined to follow.
    site.appendHistory(line);

    EXPECT_EQ(liveOf(site.status()), "1.0.0.2");
    std::ostringstream log;
    const mirror::CommandResult pruned = mirror::prune({site.out(), false, 0}, log);
    EXPECT_TRUE(pruned.ok) << pruned.error;
    EXPECT_TRUE(fs::exists(victim + "/md5zh_TW.zip")) << log.str();
    const mirror::CommandResult halted = site.halt();
    EXPECT_TRUE(halted.ok) << halted.error;
    EXPECT_EQ(site.served(), "1.0.0.1");
    // The one entry is the manifest put there above. A document written into the folder would make
    // it two.
    EXPECT_EQ(snapshot(victim).size(), 1u) << "nothing written beside the site";
    std::ostringstream history;
    std::string error;
    // Listing has to get through lines of the wrong type, and through one that is not JSON at all,
    // without failing.
    EXPECT_TRUE(mirror::printHistory(site.out(), true, history, &error)) << error;
  }
}

// Runs `command` in a child that kills itself at `step`; true when it died there.
bool killedAt(const char* step, const std::function<void()>& command) {
  // The child works on the same files as the parent but on its own copy of memory, so the parent's
  // Site stays usable after the child dies.
  const pid_t child = fork();
  if (child == 0) {
    // Set in the child only, so commands the parent runs afterwards are not cut short.
    setenv("MIRROR_KILL_AT", step, 1);
    command();
    // Reached when the command finished without passing `step`. _exit skips destructors and exit
    // handlers, so the child's copy of the site does not clean up folders the parent still needs.
    // The parent then sees a normal exit and returns false.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(ReleaseJournalTest, ACommandKilledAtAnyStepLeavesASiteTheNextCommandCompletes) {
  enum class Command { Promote, Halt, Rollback, Undo };
  struct Case {
    const char* step;
    Command command;
  };
  const Case cases[] = {{"pair", Command::Promote},     {"envelope", Command::Promote}, {"document", Command::Promote},
                        {"history", Command::Promote},  {"pair", Command::Halt},        {"envelope", Command::Halt},
                        {"document", Command::Halt},    {"copy", Command::Rollback},    {"rename", Command::Rollback},
                        {"envelope", Command::Rollback}, {"document", Command::Rollback}, {"document", Command::Undo}};
  // Indexed by the enum's value, so the order has to follow that of Command.
  const char* names[] = {"promote", "halt", "rollback", "undo"};
  for (const auto& c : cases) {
    const char* name = names[static_cast<int>(c.command)];
    SCOPED_TRACE(std::string(name) + " killed at " + c.step);
    Site site;
    site.publish("1.0.0.1", "one");
    ASSERT_TRUE(site.promote("1.0.0.1").ok);
    site.publish("1.0.0.2", "two");
    // Halt and undo need a rollout to act on. The 0.5 also marks the state before the command,
    // which the checks below look for in the document.
    if (c.command == Command::Halt || c.command == Command::Undo) ASSERT_TRUE(site.promote("1.0.0.2", 0.5).ok);
    // Used twice: in the child that gets killed and, for promote and rollback, again in the parent
    // to complete the release.
    const auto run = [&] {
      switch (c.command) {
        case Command::Promote: return site.promote("1.0.0.2", 0.5);
        case Command::Halt: return site.halt();
        case Command::Rollback: return site.rollback("1.0.0.1");
        case Command::Undo: return site.undo();
      }
      return mirror::CommandResult{};
    };
    if (!killedAt(c.step, [&] { run(); })) {
      ADD_FAILURE() << "not killed at " << c.step;
      // The remaining checks assume an interrupted command, so they are skipped, while the other
      // cases still run.
      continue;
    }
    // Whatever the moment, a launcher that reads the pair envelope accepts what is served.
    EXPECT_EQ(site.readerRefusal(), "");
    // What is left is reported, never fatal.
    const mirror::StatusReport status = site.status();
    std::string warnings;
    for (const auto& w : status.warnings) warnings += w + "\n";
    // What a kill leaves depends on the step: the envelope may or may not still fit the document,
    // and temp files may or may not remain. A warning is therefore demanded only when its
    // condition is really there.
    if (!site.pairMatches()) EXPECT_NE(warnings.find("envelope does not match"), std::string::npos) << warnings;
    if (site.tempFiles() > 0) EXPECT_NE(warnings.find("a command cut short"), std::string::npos) << warnings;
    // The next command, whichever it is, completes the pair and clears the temp files first:
    // here a prune, or for two cases the status command, which repairs when no other command
    // holds the lock.
    std::ostringstream log;
    const bool byStatus =
        c.command == Command::Undo || (c.command == Command::Rollback && std::string(c.step) == "envelope");
    if (!byStatus) {
      ASSERT_TRUE(mirror::prune({site.out(), false, 0}, log).ok) << log.str();
    } else {
      const std::string output = site.root.file("status.txt");
      // Both output streams go to a file, so the tool's messages can be added to the text shown on
      // failure.
      const std::string line = TEST_STAGE_DIR "/bin/mirror status --out " + site.out() + " >" + output + " 2>&1";
      const int status = std::system(line.c_str());
      log << readText(output);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log.str();
    }
    EXPECT_TRUE(site.pairMatches()) << log.str();
    // Stricter than the check right after the kill: once repaired, the plain envelope alone has to
    // be accepted, without falling back to the pair envelope.
    EXPECT_EQ(site.readerRefusal(/*plain=*/true), "") << log.str();
    EXPECT_EQ(site.tempFiles(), 0u) << log.str();
    if (c.command == Command::Halt || c.command == Command::Undo) {
      // Done or not done, never half.
      const std::string text = readText(site.document());
      // share="0.5" marks a command that did not take effect. After a halt the text is share="0",
      // whose closing quote keeps it from matching share="0.5"; after an undo there is no rollout
      // element. Exactly one of the two has to hold, so a document showing both or neither fails.
      const bool before = text.find("share=\"0.5\"") != std::string::npos;
      const bool after = c.command == Command::Halt ? text.find("share=\"0\"") != std::string::npos
                                                    : text.find("<rollout") == std::string::npos;
      EXPECT_TRUE(before != after) << text;
      // Halt and undo are not run again: if the killed one had already taken effect, a second
      // would rightly be refused.
      continue;
    }
    // The same command again completes the release.
    const mirror::CommandResult again = run();
    if (!again.ok) {
      ADD_FAILURE() << "the command again: " << again.error;
      continue;  // the next case still runs
    }
    EXPECT_TRUE(site.pairMatches());
    if (c.command == Command::Rollback) {
      // The exact number is left open, and the content check below is what shows that the right
      // version was copied.
      EXPECT_EQ(site.served().rfind("1.0.0.", 0), 0u);
      EXPECT_EQ(readText(site.out() + "/" + site.served() + "/a.png"), "one");
    } else {
      EXPECT_NE(readText(site.document()).find("<rollout resversion=\"1.0.0.2\" share=\"0.5\"/>"), std::string::npos);
    }
    // Also covers a version folder that the interrupted rollback had only partly copied.
    EXPECT_TRUE(site.status().leftovers.empty());
  }
}

// A reader that reads the document and then its envelope, as a launcher does, while promotes
// and halts follow one another: with the pair envelope every read that at most one command
// overlapped verifies. (A read that two whole commands overlap can meet an envelope and a pair
// envelope that both postdate its document; a launcher then takes the next host, as for any
// failed attempt. Here, where commands follow within milliseconds, a descheduled reader meets
// that now and then; those reads are counted, not asserted.) Without the pair envelope
// (launchers that predate it) a read between two renames is refused; that count is printed.
TEST(ReleaseJournalTest, AReaderAtAnyMomentOfAReleaseGetsADocumentItsEnvelopesSign) {
  Site site;
  site.publish("1.0.0.1", "one");
  ASSERT_TRUE(site.promote("1.0.0.1").ok);
  site.publish("1.0.0.2", "two");
  std::atomic<bool> done{false};
  // Both counters change only in `command`, around the call. The reader compares them to work out
  // how many commands its read may have overlapped.
  std::atomic<int> started{0}, finished{0};
  std::atomic<int> reads{0}, refused{0}, straddled{0}, plainRefused{0};
  // A plain string is enough: only the reader thread writes it, and the main thread reads it after
  // the join.
  std::string firstRefusal;
  std::thread reader([&] {
    while (!done) {
      // The order of the loads matters: `finished` before the read, `started` after it. With 4
      // finished and a fifth running, the difference is 5 - 4 = 1. If a sixth starts during the
      // read it is 6 - 4 = 2, and a refusal then counts as straddled. Loading them the other way
      // round could miss an overlap.
      const int before = finished;
      const std::string refusal = site.readerRefusal();
      // Taken before the plain read below, so commands that start during that second read are not
      // charged to the first.
      const int overlapped = started - before;
      const std::string plain = site.readerRefusal(/*plain=*/true);
      ++reads;
      if (!plain.empty()) ++plainRefused;
      if (refusal.empty()) continue;
      if (overlapped > 1) {
        ++straddled;
      } else if (refused++ == 0) {
        firstRefusal = refusal;
      }
    }
  });
  const auto command = [&](const std::function<mirror::CommandResult()>& f) {
    ++started;
    const mirror::CommandResult r = f();
    ++finished;
    return r.ok;
  };
  bool ran = true;
  for (int round = 0; round < 20 && ran; ++round) {
    // The first share climbs from 0.1 to 0.48 over the 20 rounds and stays below the 0.6 that
    // follows, so both promotes change the document. The halt then lets the next round start low
    // again. The && stops at the first failing command, and `ran` ends the loop.
    ran = command([&] { return site.promote("1.0.0.2", 0.1 + 0.02 * round); }) &&
          command([&] { return site.promote("1.0.0.2", 0.6); }) && command([&] { return site.halt(); });
  }
  // The reader is stopped and joined before any ASSERT, because returning from the test with a
  // joinable thread would terminate the process.
  done = true;
  reader.join();
  ASSERT_TRUE(ran);
  EXPECT_EQ(refused, 0) << firstRefusal << " (of " << reads << " reads)";
  // Without a single read, the zero refusals above would prove nothing.
  EXPECT_GT(reads, 0);
  std::cout << reads << " reads during 60 releases: " << refused << " refused with the pair envelope (" << straddled
            << " more that two commands overlapped, not counted), " << plainRefused << " without it\n";
}

// An origin validates by size and last-modified second (nginx's ETag): each rewrite of a document
// or envelope, however soon after the last, dates the file after the one it replaces, so an edge
// revalidating its copy gets the new bytes, never a 304 for the old ones.
TEST(ReleaseJournalTest, EachRewriteOfADocumentOrEnvelopeIsDatedAfterTheFileItReplaces) {
  Site site;
  site.publish("1.0.0.1", "one");
  ASSERT_TRUE(site.promote("1.0.0.1").ok);
  site.publish("1.0.0.2", "two");
  // Whole seconds, because that is the precision the comparison is about. A missing file gives -1,
  // so a file that then appears counts as later.
  const auto seconds = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : int64_t{-1};
  };
  const std::string files[] = {site.document(), site.document() + ".sig", site.document() + ".pair.sig"};
  // Starts a rollout for the first halt to stop, and has the files written once more before the
  // first dates are taken.
  ASSERT_TRUE(site.promote("1.0.0.2", 0.5).ok);
  const std::function<mirror::CommandResult()> commands[] = {[&] { return site.halt(); },
                                                             [&] { return site.promote("1.0.0.2", 0.5); },
                                                             [&] { return site.promote("1.0.0.2", 0.6); }};
  for (size_t i = 0; i < std::size(commands); ++i) {
    SCOPED_TRACE(i);
    std::vector<int64_t> before;
    for (const auto& f : files) before.push_back(seconds(f));
    const std::string envelope = readText(files[1]);
    ASSERT_TRUE(commands[i]().ok);
    // With equal sizes, the date is the only thing left that tells an origin the envelope changed.
    EXPECT_EQ(readText(files[1]).size(), envelope.size()) << "every envelope has one size";
    // Strictly later, even when two commands fall within the same second: a file dated second 100
    // and rewritten during that second has to show at least 101.
    for (size_t f = 0; f < std::size(files); ++f) EXPECT_GT(seconds(files[f]), before[f]) << files[f];
  }
}

TEST(ReleaseJournalTest, APruneBesideAPublishWaitsForItAndNeverDeletesTheVersionBeingPublished) {
  Site site;
  site.publish("1.0.0.1", "one");
  ASSERT_TRUE(site.promote("1.0.0.1").ok);
  // Declared outside the block, because the child is waited for only after the lock has been
  // released at the block's end.
  pid_t child = -1;
  {
    // The state of a publish midway: its folder and manifest are written, its history line not yet.
    mirror::ReleaseLock lock(site.out());
    ASSERT_TRUE(lock.ok()) << lock.error();
    // The copy is a complete version folder that the journal does not mention yet, which is just
    // what a prune would otherwise take for something to delete.
    fs::copy(site.out() + "/1.0.0.1", site.out() + "/1.0.0.2", fs::copy_options::recursive);
    // Another process, as a second CI job would be.
    child = fork();
    if (child == 0) {
      // The built tool replaces the forked child. Exit code 127 is reached only if it cannot be
      // started, and the wait below then reports the early end.
      execl(TEST_STAGE_DIR "/bin/mirror", "mirror", "prune", "--out", site.out().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The prune must still be waiting while the lock is held: it cannot have finished.
    int status = 0;
    // Watches for about 200 ms (20 times 10 ms). With WNOHANG, waitpid gives 0 while the child is
    // still running and its process id once it has ended.
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "prune ran beside the publish";
      usleep(10000);
    }
    site.appendHistory(R"({"action":"publish","version":"1.0.0.2","record":{"version":"1.0.0.2","bundle":)"
                       R"("com.example.game","appversion":"1.0.5","channel":"","serverlistOut":"../serverlist/"}})");
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(site.out() + "/1.0.0.2/md5zh_TW.zip"));
}

TEST(ReleaseJournalTest, UndoPutsBackTheDocumentAndEnvelopeBeforeTheLastPromoteByteForByte) {
  Site site;
  site.publish("1.0.0.1", "one");
  ASSERT_TRUE(site.promote("1.0.0.1").ok);
  site.publish("1.0.0.2", "two");
  // One partial rollout and one full release. The second pass starts from the state the first undo
  // restored, so it also shows that promoting after an undo works.
  for (const double share : {0.05, 1.0}) {
    SCOPED_TRACE(share);
    const std::string document = readText(site.document()), envelope = readText(site.document() + ".sig");
    ASSERT_TRUE(site.promote("1.0.0.2", share).ok);
    // Makes sure the promote changed something; otherwise the comparison after the undo would pass
    // without any undo.
    ASSERT_NE(readText(site.document()), document);
    const mirror::CommandResult undone = site.undo();
    ASSERT_TRUE(undone.ok) << undone.error;
    EXPECT_EQ(readText(site.document()), document);
    EXPECT_EQ(readText(site.document() + ".sig"), envelope);
    EXPECT_EQ(liveOf(site.status()), "1.0.0.1");
    EXPECT_TRUE(site.undo().refused) << "an undo is not undone again";
  }
  // A recorded envelope that does not verify under the key is never put back.
  ASSERT_TRUE(site.promote("1.0.0.2", 0.3).ok);
  const std::string file = site.out() + "/" + mirror::kHistoryFile;
  std::string history = readText(file);
  // Searches from the end, because the newest record is the one undo would use.
  const size_t at = history.rfind("signature: ");
  ASSERT_NE(at, std::string::npos);
  // The marker is 11 characters long, so this is the signature's first character. It is swapped
  // for a different letter, which keeps the length and the JSON intact and leaves only the
  // signature wrong.
  history[at + 11] = history[at + 11] == 'a' ? 'b' : 'a';
  writeText(file, history);
  const mirror::CommandResult tampered = site.undo();
  EXPECT_TRUE(tampered.refused);
  EXPECT_NE(tampered.error.find("does not verify"), std::string::npos) << tampered.error;
}

TEST(ReleaseJournalTest, TheHistoryRecordsNotesUserAndHostAndListsThem) {
  Site site;
  setenv("USER", "ci-release", 1);
  site.publish("1.0.0.1", "one");
  mirror::PromoteOptions p = site.promoteOptions("1.0.0.1");
  p.notes = "first light";
  // A fixed time makes the listed timestamp predictable, so the text below can be compared
  // exactly.
  p.now = 1800000000;
  std::ostringstream log;
  ASSERT_TRUE(mirror::promote(p, log).ok);
  std::ostringstream text, json;
  std::string error;
  ASSERT_TRUE(mirror::printHistory(site.out(), false, text, &error)) << error;
  // The expected text stops at "@", because the host name depends on the machine running the test.
  EXPECT_NE(text.str().find("2027-01-15 08:00:00Z  promote 1.0.0.1 default  by ci-release@"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("\"first light\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"build 1.0.0.1\""), std::string::npos) << text.str();
  ASSERT_TRUE(mirror::printHistory(site.out(), true, json, &error)) << error;
  const auto lines = nlohmann::json::parse(json.str());
  // One line for the publish and one for the promote, in that order, so index 1 is the promote.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["notes"], "first light");
  EXPECT_EQ(lines[1]["user"], "ci-release");
  EXPECT_FALSE(lines[1]["host"].get<std::string>().empty());
  EXPECT_FALSE(lines[1].contains("before")) << "the undo copy is not listed";
}

TEST(ReleaseJournalTest, EveryNameAManifestCannotCarryIsListedAtOnceWithHowToRename) {
  Site site;
  // Three of the four names are bad, and the count in the message has to say so: stopping at the
  // first one would make a studio rename and retry once per file. The backslash is a single
  // character inside the file name.
  for (const char* name : {"ui/icon@2x.png", "ui/button@2x.png", "maps/a\\b.png", "ok.png"})
    writeText(site.root.file(std::string("tree/") + name), "x");
  mirror::PublishOptions o;
  o.source = site.root.file("tree");
  o.out = site.out();
  o.resversion = "1.0.0.1";
  o.appversion = "1.0.5";
  o.bundle = "com.example.game";
  o.mirrorUrls = {"http://h/res"};
  std::ostringstream out, err;
  EXPECT_EQ(mirror::runPublish(o, false, out, err), 2);
  for (const char* expected : {"3 files cannot be published", "ui/icon@2x.png holds '@'", "ui/button@2x.png",
                               "maps/a\\b.png holds '\\'", "icon_2x.png"})
    EXPECT_NE(err.str().find(expected), std::string::npos) << expected << "\n" << err.str();
  // The second run has a tree with nothing to object to, so the leading zero is the only reason
  // left to refuse, and the message has to suggest 1.0.0.7. Fresh streams keep the first run's
  // text out of the check.
  o.resversion = "1.0.0.07";
  fs::remove_all(site.root.file("tree"));
  writeText(site.root.file("tree/ok.png"), "x");
  std::ostringstream out2, err2;
  EXPECT_EQ(mirror::runPublish(o, false, out2, err2), 2);
  EXPECT_NE(err2.str().find("write 1.0.0.7"), std::string::npos) << err2.str();
}

TEST(ReleaseJournalTest, TheToolsMessagesNameItAndAKeyIsNeverOverwritten) {
  TempDir work;
  struct Case {
    std::string args, message;
    int exitCode;
  };
  // The same command appears twice among the cases: the first run creates the key files, the
  // second has to refuse because they exist. The cases share one folder for this reason, and their
  // order matters.
  const std::string keys = "keygen --out-private " + work.file("k.pem") + " --out-public " + work.file("k.pub");
  const Case cases[] = {
      {"bogus", "mirror: 'bogus' is not a command; the commands are: serve publish", 2},
      {"", "mirror: A subcommand is required", 2},
      {"promote --version 1.0.0.1", "mirror: --out is required", 2},
      {"promote --out " + work.path(), "mirror promote: give --version, or --undo without it", 2},
      {keys, "", 0},
      {keys, "k.pem exists; a key is never overwritten", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string output = work.file("output.txt");
    // Both output streams are merged into one file, since errors and normal output are checked the
    // same way.
    const int status = std::system((TEST_STAGE_DIR "/bin/mirror " + c.args + " >" + output + " 2>&1").c_str());
    // The exit code can be read only if the process ended normally, so this has to hold first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << readText(output);
    EXPECT_NE(readText(output).find(c.message), std::string::npos) << readText(output);
  }
}

}  // namespace
