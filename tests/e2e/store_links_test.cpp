// A real partial download kept by a cut transfer, then a symbolic link planted on its way before
// the next launch: the real launcher writes nothing outside its folders through the link, never
// resumes from bytes the link leads to, and either stores the file or ends at the download error
// alert while the link stands.

#include <unistd.h>

#include "e2e/e2e_fixture.h"

namespace mirror = launcher::mirror;

namespace e2e {
namespace {

constexpr size_t kBig = 1500000;  // above 1 MiB: appended to its partial as it arrives
const std::string kBigPath = "big/a.bin";

// Everything below `folder`, links included (as "-> target"), without following any.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).generic_string();
    if (e.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[name] = readWhole(e.path().string());
    } else {
      out[name + "/"] = "";
    }
  }
  return out;
}

class StoreLinksTest : public E2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(serveWithMirror());
    tree_ = sampleTree(21);
    tree_[kBigPath] = randomBytes(kBig, 2101);
    published_ = publish(Release("1.0.0.1", tree_));
  }

  std::string target() const { return downloadFolder() + kBigPath; }
  std::string partial() const { return downloadFolder() + "big/.a.bin.resume"; }
  std::string outside() const { return work_.path() + "outside/"; }

  // A first launch whose large file is cut at half its body and then never answered again, ended
  // at the download error alert by "退出": its cut half stays as a partial under its tag.
  void keepARealPartial() {
    setFaults(R"([
      {"prefix": "/res/1.0.0.1/big/a.bin", "cut_fraction": 0.5},
      {"prefix": "/res/1.0.0.1/big/a.bin", "drop": true}
    ])");
    LaunchResult first = launch({"--answer", "2"});
    ASSERT_EQ(first.exitCode, 0) << first.describe();
    ASSERT_FALSE(first.handedOver()) << first.describe();
    ASSERT_FALSE(fs::exists(target())) << first.describe();
    ASSERT_TRUE(fs::is_regular_file(partial() + ".tag")) << first.describe();
    const std::string kept = readWhole(partial());
    ASSERT_GT(kept.size(), 0u) << first.describe();
    ASSERT_LT(kept.size(), kBig);
    ASSERT_EQ(kept, tree_.at(kBigPath).substr(0, kept.size())) << "the partial holds the file's first bytes";
    keptBytes_ = kept.size();
    setFaults("[]");
  }

  // Neither a "resume" of the large file nor any change below `outside()`.
  void expectNothingUsedOrWrittenOutside(const LaunchResult& r, const std::map<std::string, std::string>& before) {
    for (const auto& resumed : r.trace.named("resume"))
      EXPECT_NE(resumed.value("path", ""), kBigPath) << "resumed from bytes behind a link: " << resumed.dump();
    const auto after = snapshot(outside());
    EXPECT_TRUE(after == before) << "the folder outside changed: " << after.size() << " entries, " << before.size()
                                 << " before";
    for (const auto& [name, content] : after) {
      auto it = before.find(name);
      if (it == before.end()) ADD_FAILURE() << "new entry outside: " << name;
      else if (it->second != content) ADD_FAILURE() << "changed outside: " << name;
    }
  }

  Tree tree_;
  mirror::PublishResult published_;
  size_t keptBytes_ = 0;
};

// The folder holding the partial is moved outside, a link to it left in its place: what a launch
// following the link would find is a good partial and its tag, a decoy under the target's name and
// a leftover temp name. The writes below the link fail like any other, so the rest of the tree is
// stored and the launch ends at the download error alert; once the link is gone the next launch
// fetches the file whole.
TEST_F(StoreLinksTest, AFolderOnThePartialsPathLinkedOutsideIsNeitherReadNorWritten) {
  ASSERT_NO_FATAL_FAILURE(keepARealPartial());
  const std::string moved = outside() + "moved";
  fs::create_directories(outside());
  fs::rename(downloadFolder() + "big", moved);
  writeWhole(moved + "/a.bin", "decoy under the target's name");
  writeWhole(moved + "/.c.png.part7", "a leftover temp name");
  ASSERT_EQ(::symlink(moved.c_str(), (downloadFolder() + "big").c_str()), 0);
  const auto before = snapshot(outside());
  ASSERT_EQ(before.count("moved/.a.bin.resume"), 1u);

  LaunchResult r = launch({"--answer", "2"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_FALSE(r.handedOver()) << r.describe();
  ASSERT_EQ(r.trace.named("alert").size(), 1u) << r.describe();
  EXPECT_EQ(r.trace.named("alert")[0].value("message", ""), "資源下載錯誤,請檢查您的網路。");
  expectNothingUsedOrWrittenOutside(r, before);
  EXPECT_TRUE(fs::is_symlink(downloadFolder() + "big")) << "a link the launcher did not make stays";
  for (const auto& [path, content] : tree_) {
    if (path == kBigPath) continue;
    EXPECT_TRUE(readWhole(downloadFolder() + storedPathOf(path)) == content) << path;
  }

  fs::remove(downloadFolder() + "big");
  LaunchResult next = launch();
  ASSERT_TRUE(next.handedOver()) << next.describe();
  expectInstalled(tree_);
  expectIndex(indexOf(published_.main));
  EXPECT_TRUE(snapshot(outside()) == before);
}

// The partial itself is replaced by a link to an outside file holding the very bytes it held, its
// tag left in place: the link is no partial, the file is fetched whole and stored in this launch,
// and the outside file keeps its bytes.
TEST_F(StoreLinksTest, APartialReplacedByALinkOutsideIsNotResumedAndTheFileIsStoredWhole) {
  ASSERT_NO_FATAL_FAILURE(keepARealPartial());
  fs::create_directories(outside());
  const std::string secret = outside() + "secret.bin";
  fs::rename(partial(), secret);
  ASSERT_EQ(::symlink(secret.c_str(), partial().c_str()), 0);
  const auto before = snapshot(outside());
  ASSERT_EQ(before.at("secret.bin").size(), keptBytes_);

  LaunchResult r = launch({"--answer", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(r.handedOver()) << r.describe();
  EXPECT_TRUE(r.trace.named("alert").empty()) << r.describe();
  expectNothingUsedOrWrittenOutside(r, before);
  EXPECT_FALSE(fs::is_symlink(partial())) << "the launcher's own name is freed of the link";
  EXPECT_FALSE(fs::exists(partial() + ".tag"));
  expectInstalled(tree_);
  expectIndex(indexOf(published_.main));
}

}  // namespace
}  // namespace e2e
