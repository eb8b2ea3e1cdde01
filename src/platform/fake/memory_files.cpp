/*
 * Keeps a whole file tree in one sorted map from normal absolute paths to nodes. Existence checks,
 * readFile and mapFile resolve a path through the search list, while the calls that write, list or
 * remove resolve it against the working folder; both end in normal(), whose result is the map key.
 * Since keys are sorted, a folder's descendants form one run, which listing, removal and
 * filesBelow rely on. Append files change the same nodes and register what powerCut would take
 * away.
 */
#include "launcher/platform/fake/memory_files.h"

namespace launcher::platform {

namespace {

bool isAbsolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

std::string withSlash(std::string p) {
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

// Needs a normal path: "/a/b" gives "/a", while "/a" and "/" both give "/", so a climb must stop
// at the root.
std::string parentOf(const std::string& normalPath) {
  const size_t slash = normalPath.rfind('/');
  return slash == 0 ? "/" : normalPath.substr(0, slash);
}

// What names below `folder` (normal) start with; they sort together right after it (no normal
// name ends with "/", so only the root itself can equal it).
std::string prefixBelow(const std::string& folder) { return folder == "/" ? "/" : folder + "/"; }

// Whether `path` lies below `folder` (both normal), and its rest after "folder/".
std::optional<std::string> below(const std::string& path, const std::string& folder) {
  // The slash in the prefix keeps "/ab" from counting as below "/a", and the size test leaves out
  // the folder itself.
  const std::string prefix = prefixBelow(folder);
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return path.substr(prefix.size());
}

}  // namespace

MemoryFiles::MemoryFiles(std::string appRoot, std::string writablePath)
    : appRoot_(withSlash(std::move(appRoot))), writable_(withSlash(std::move(writablePath))) {
  nodes_["/"] = Node{Kind::Directory, {}};
  makeDirectories(appRoot_);
  makeDirectories(writable_);
}

// Works on the text alone: empty and "." segments vanish, and ".." drops the segment before it, or
// nothing at the root. With cwd_ "/app", "x/../y//z" becomes "/app/y/z" and "../../b" becomes
// "/b". An empty path gives the working folder, so a "" that means "not found" must be caught
// before.
std::string MemoryFiles::normal(const std::string& path) const {
  const std::string full = isAbsolute(path) ? path : withSlash(cwd_) + path;
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= full.size()) {
    size_t slash = full.find('/', start);
    if (slash == std::string::npos) slash = full.size();
    const std::string segment = full.substr(start, slash - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

const MemoryFiles::Node* MemoryFiles::find(const std::string& path) const {
  auto it = nodes_.find(normal(path));
  return it == nodes_.end() ? nullptr : &it->second;
}

bool MemoryFiles::parentIsDirectory(const std::string& normalPath) const {
  auto it = nodes_.find(parentOf(normalPath));
  return it != nodes_.end() && it->second.kind == Kind::Directory;
}

// A file may be created or replaced here when the parent is already a folder and the name is free
// or holds a regular file; folders and Other nodes are refused.
bool MemoryFiles::writable(const std::string& normalPath) const {
  if (normalPath == "/" || !parentIsDirectory(normalPath)) return false;
  auto it = nodes_.find(normalPath);
  return it == nodes_.end() || it->second.kind == Kind::File;
}

std::string MemoryFiles::fullPathForFilename(const std::string& name) const {
  if (name.empty()) return "";
  if (isAbsolute(name)) return name;
  for (const auto& e : entries_) {
    std::string candidate = withSlash(isAbsolute(e) ? e : appRoot_ + e) + name;
    if (find(candidate)) return candidate;
  }
  return "";
}

bool MemoryFiles::isFileExist(const std::string& path) const {
  const std::string full = fullPathForFilename(path);
  const Node* n = full.empty() ? nullptr : find(full);
  return n && n->kind == Kind::File;
}

bool MemoryFiles::isDirectoryExist(const std::string& path) const {
  const std::string full = fullPathForFilename(path);
  // The test for "" matters: find("") gives the working folder, so a name found nowhere would pass
  // for an existing folder.
  const Node* n = full.empty() ? nullptr : find(full);
  return n && n->kind == Kind::Directory;
}

std::optional<std::string> MemoryFiles::readFile(const std::string& path) const {
  const std::string full = fullPathForFilename(path);
  const Node* n = full.empty() ? nullptr : find(full);
  if (!n || n->kind != Kind::File) return std::nullopt;
  return n->content;
}

namespace {

// A view into the node's own string, not a copy: it must not be read once that file is written,
// replaced, committed or removed.
class ContentView final : public MappedFile {
 public:
  explicit ContentView(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes() const override { return bytes_; }

 private:
  std::string_view bytes_;
};

}  // namespace

std::unique_ptr<MappedFile> MemoryFiles::mapFile(const std::string& path) const {
  const std::string full = fullPathForFilename(path);
  const Node* n = full.empty() ? nullptr : find(full);
  if (!n || n->kind != Kind::File) return nullptr;
  return std::make_unique<ContentView>(n->content);
}

bool MemoryFiles::writeFile(const std::string& path, const std::string& data, const std::string& mode) {
  const std::string p = normal(path);
  // Only the first letter of the mode counts: 'w' empties the file, 'a' keeps its content, and
  // others such as "r+" are refused.
  if (mode.empty() || (mode[0] != 'w' && mode[0] != 'a') || !writable(p)) return false;
  auto [it, fresh] = nodes_.try_emplace(p, Node{Kind::File, {}});
  if (mode[0] == 'w') it->second.content.clear();
  it->second.content += data;
  return true;
}

bool MemoryFiles::replaceFileAtomically(const std::string& path, const std::string& data) {
  const std::string p = normal(path);
  if (!writable(p)) return false;
  nodes_[p] = Node{Kind::File, data};
  return true;
}

// Reaches its node by path on each call, as the file may be removed meanwhile, and has an entry in
// appending_ under its own address until commit or destruction. So it cannot be copied, and the
// MemoryFiles must outlive it.
class MemoryAppendFile final : public AppendFile {
 public:
  MemoryAppendFile(MemoryFiles& files, std::string normalPath, uint64_t keep)
      : files_(files), path_(std::move(normalPath)), size_(keep) {
    files_.appending_[this] = {path_, keep};
  }
  ~MemoryAppendFile() override { files_.appending_.erase(this); }
  MemoryAppendFile(const MemoryAppendFile&) = delete;
  MemoryAppendFile& operator=(const MemoryAppendFile&) = delete;

  bool write(std::string_view data) override {
    auto it = files_.nodes_.find(path_);
    if (done_ || failed_ || it == files_.nodes_.end() || it->second.kind != MemoryFiles::Kind::File) {
      failed_ = true;
      return false;
    }
    it->second.content.append(data);
    size_ += data.size();
    return true;
  }
  uint64_t size() const override { return size_; }
  bool commitAs(const std::string& target) override {
    const std::string to = files_.normal(target);
    auto it = files_.nodes_.find(path_);
    if (done_ || failed_ || it == files_.nodes_.end() || parentOf(to) != parentOf(path_) || !files_.writable(to))
      return false;
    // The content is moved out before the erase, which invalidates the iterator; this order also
    // works when the target is the file's own name.
    MemoryFiles::Node node = std::move(it->second);
    files_.nodes_.erase(it);
    files_.nodes_[to] = std::move(node);
    // From here until flushStored, powerCut halves the file instead of cutting it back to the kept
    // bytes.
    files_.unflushed_.push_back(to);
    files_.appending_.erase(this);
    done_ = true;
    return true;
  }

 private:
  MemoryFiles& files_;
  std::string path_;
  uint64_t size_;
  bool failed_ = false;
  bool done_ = false;
};

// With 10 bytes stored, keep 4 cuts the file to 4, and keep 12 gives nullptr and leaves it
// untouched; a missing file is created only for keep 0.
std::unique_ptr<AppendFile> MemoryFiles::openAppend(const std::string& path, uint64_t keep) {
  const std::string p = normal(path);
  if (!writable(p)) return nullptr;
  auto it = nodes_.find(p);
  if (it == nodes_.end()) {
    if (keep > 0) return nullptr;
    it = nodes_.emplace(p, Node{Kind::File, {}}).first;
  }
  if (it->second.content.size() < keep) return nullptr;
  it->second.content.resize(static_cast<size_t>(keep));
  return std::make_unique<MemoryAppendFile>(*this, p, keep);
}

bool MemoryFiles::flushStored() {
  ++flushes_;
  unflushed_.clear();
  return true;
}

// Takes away bytes that were not yet durable. A committed but unflushed file keeps half, rounded
// down, so 9 bytes become 4. A file still open for appending falls back to its kept bytes: opened
// with keep 4 and grown to 10, it returns to 4.
void MemoryFiles::powerCut() {
  for (const auto& path : unflushed_) {
    auto it = nodes_.find(path);
    if (it != nodes_.end() && it->second.kind == Kind::File) it->second.content.resize(it->second.content.size() / 2);
  }
  unflushed_.clear();
  for (const auto& [file, open] : appending_) {
    auto it = nodes_.find(open.first);
    if (it != nodes_.end() && it->second.kind == Kind::File && it->second.content.size() > open.second)
      it->second.content.resize(static_cast<size_t>(open.second));
  }
}

bool MemoryFiles::createDirectory(const std::string& path) {
  const std::string p = normal(path);
  if (p == "/" || nodes_.count(p) || !parentIsDirectory(p)) return false;
  nodes_[p] = Node{Kind::Directory, {}};
  return true;
}

bool MemoryFiles::canEnterDirectory(const std::string& path) const {
  const Node* n = find(path);
  return n && n->kind == Kind::Directory && n->enterable;
}

bool MemoryFiles::removeDirectory(const std::string& path) {
  const std::string p = normal(path);
  auto it = nodes_.find(p);
  if (p == "/" || it == nodes_.end() || it->second.kind != Kind::Directory) return false;
  // The search starts after "/a/", not after "/a", because a sibling such as "/a-b" sorts between
  // them. Descendants come next, so the first key found settles it.
  auto first = nodes_.upper_bound(prefixBelow(p));
  if (first != nodes_.end() && below(first->first, p)) return false;  // not empty
  nodes_.erase(it);
  return true;
}

bool MemoryFiles::removeFile(const std::string& path) {
  auto it = nodes_.find(normal(path));
  if (it == nodes_.end() || it->second.kind == Kind::Directory) return false;
  nodes_.erase(it);
  return true;
}

// The second name gets a copy of the content, so replacing either file leaves the other as it was,
// but an append to one does not show in the other.
Files::LinkResult MemoryFiles::linkFile(const std::string& existing, const std::string& newPath) {
  if (!linksSupported_) return LinkResult::Unsupported;
  const Node* from = find(existing);
  const std::string to = normal(newPath);
  if (!from || from->kind != Kind::File || nodes_.count(to) || !writable(to)) return LinkResult::Failed;
  nodes_[to] = Node{Kind::File, from->content};
  return LinkResult::Linked;
}

Files::Listing MemoryFiles::listDirectory(const std::string& path) const {
  Listing listing;
  auto& out = listing.entries;
  const std::string p = normal(path);
  const Node* folder = find(p);
  if (!folder || folder->kind != Kind::Directory) return listing;
  if (!folder->enterable) {
    listing.failed = true;  // as a folder without read permission
    return listing;
  }
  for (auto it = nodes_.upper_bound(prefixBelow(p)); it != nodes_.end(); ++it) {
    auto rest = below(it->first, p);
    if (!rest) break;
    // Deeper descendants lie in the same run: for "/a", the key "/a/b" leaves "b" and is listed,
    // while "/a/b/c" leaves "b/c" and is skipped.
    if (rest->find('/') != std::string::npos) continue;
    const EntryKind kind = it->second.kind == Kind::File        ? EntryKind::File
                           : it->second.kind == Kind::Directory ? EntryKind::Directory
                                                                : EntryKind::Other;
    out.push_back({*rest, kind});
  }
  return listing;
}

// Skips the checks of writeFile: missing parents are created, and whatever node had this path is
// replaced.
void MemoryFiles::put(const std::string& path, const std::string& content) {
  const std::string p = normal(path);
  makeDirectories(parentOf(p));
  nodes_[p] = Node{Kind::File, content};
}

void MemoryFiles::makeDirectories(const std::string& path) {
  const std::string p = normal(path);
  if (p != "/") makeDirectories(parentOf(p));
  nodes_.try_emplace(p, Node{Kind::Directory, {}});
}

void MemoryFiles::putOther(const std::string& path) {
  const std::string p = normal(path);
  makeDirectories(parentOf(p));
  nodes_[p] = Node{Kind::Other, {}};
}

// Makes canEnterDirectory false and listDirectory fail for this folder; readFile and writeFile do
// not look at the flag.
void MemoryFiles::lockDirectory(const std::string& path) {
  makeDirectories(path);
  nodes_[normal(path)].enterable = false;
}

std::optional<std::string> MemoryFiles::content(const std::string& path) const {
  const Node* n = find(path);
  if (!n || n->kind != Kind::File) return std::nullopt;
  return n->content;
}

std::vector<std::string> MemoryFiles::filesBelow(const std::string& folder) const {
  std::vector<std::string> out;
  const std::string p = normal(folder);
  for (auto it = nodes_.upper_bound(prefixBelow(p)); it != nodes_.end(); ++it) {
    auto rest = below(it->first, p);
    if (!rest) break;
    if (it->second.kind == Kind::File) out.push_back(*rest);
  }
  return out;
}

}  // namespace launcher::platform
