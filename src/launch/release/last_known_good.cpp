#include "launcher/launch/release/last_known_good.h"

#include <charconv>
#include <climits>

#include "launcher/formats/line_escape.h"
#include "launcher/formats/temp_name.h"

namespace launcher::launch {

namespace {

constexpr std::string_view kHeader = "# last-known-good v1";
// The set mirrors the download folder's tree; deeper than this is not one the launcher made.
constexpr int kMaxDepth = 32;

const std::map<SetJournal::Phase, std::string_view>& phaseNames() {
  static const std::map<SetJournal::Phase, std::string_view> kNames = {
      {SetJournal::Phase::Keeping, "keeping"},
      {SetJournal::Phase::Trial, "trial"},
      {SetJournal::Phase::RollingBack, "rolling-back"},
      {SetJournal::Phase::Dropping, "dropping"},
  };
  return kNames;
}

// Values are server texts: tab, line ends and the backslash are escaped.
std::string escaped(std::string_view text) { return formats::escapeLineText(text); }
std::optional<std::string> unescaped(std::string_view text) { return formats::unescapeLineText(text); }

constexpr std::string_view kPreferencePrefix = "pref.";

// Every regular file below `root` (ending with "/"), as paths relative to it; `complete` turns
// false when a folder could not be read whole, so the list is not all there is.
std::vector<std::string> filesBelow(const platform::Files& files, const std::string& root, bool* complete = nullptr) {
  std::vector<std::string> out;
  std::vector<std::pair<std::string, int>> pending{{"", 0}};
  while (!pending.empty()) {
    auto [relative, depth] = std::move(pending.back());
    pending.pop_back();
    const auto listing = files.listDirectory(root + relative);
    if (listing.failed && complete) *complete = false;
    for (const auto& entry : listing) {
      const std::string path = relative + entry.name;
      if (entry.kind == platform::Files::EntryKind::File) {
        out.push_back(path);
      } else if (entry.kind == platform::Files::EntryKind::Directory && depth + 1 < kMaxDepth) {
        pending.emplace_back(path + "/", depth + 1);
      }
    }
  }
  return out;
}

// Creates the folders between `root` (which exists) and the file `relative` below it.
bool makeParents(platform::Files& files, const std::string& root, const std::string& relative) {
  std::string folder = root;
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    folder = root + relative.substr(0, slash + 1);
    if (!files.isDirectoryExist(folder) && !files.createDirectory(folder)) return false;
  }
  return true;
}

// Removes the folder and everything below it; true when it is gone.
bool removeTree(platform::Files& files, const std::string& folder, int depth = 0) {
  if (!files.isDirectoryExist(folder)) return true;
  const auto listing = files.listDirectory(folder);
  for (const auto& entry : listing) {
    const std::string path = folder + entry.name;
    if (entry.kind == platform::Files::EntryKind::Directory && depth + 1 < kMaxDepth) {
      removeTree(files, path + "/", depth + 1);
    } else {
      files.removeFile(path);
    }
  }
  return files.removeDirectory(folder) && !listing.failed;
}

// A copy where no link can be made, through the one appender of stored bytes (Files::openAppend):
// a temp file beside `to`, renamed over it, then flushed, so a kept or restored copy is on the
// disk before anything relies on it. On failure `to` is as it was, or gone when only the sync
// failed; `from` is never touched, so nothing is lost either way.
bool copyFile(platform::Files& files, const std::string& from, const std::string& to) {
  auto reader = files.openReader(from);
  if (!reader) return false;
  const std::string temp = formats::tempPathBeside(to);
  auto out = files.openAppend(temp, 0);
  if (!out) return false;
  if (!reader->forEachPiece([&out](std::string_view piece) { return out->write(piece); }) || !out->commitAs(to)) {
    out.reset();
    files.removeFile(temp);
    return false;
  }
  if (files.flushStored()) return true;
  files.removeFile(to);
  return false;
}

}  // namespace

const std::vector<std::string>& releasePreferenceKeys() {
  static const std::vector<std::string> kKeys = {"resversion", "LOCALETYPE", "SecondRes"};
  return kKeys;
}

const char* phaseName(SetJournal::Phase phase) { return phaseNames().at(phase).data(); }

std::string SetJournal::format() const {
  std::string out(kHeader);
  out += "\nphase\t" + std::string(phaseName(phase));
  out += "\nfrom\t" + escaped(from);
  out += "\nto\t" + escaped(to);
  out += "\nstarts\t" + std::to_string(starts);
  for (const auto& [key, value] : preferences)
    if (value) out += "\n" + std::string(kPreferencePrefix) + escaped(key) + "\t" + escaped(*value);
  // The last line tells a whole journal from a cut one, whatever wrote it.
  return out + "\nend\n";
}

std::optional<SetJournal> SetJournal::parse(std::string_view text) {
  if (text.substr(0, kHeader.size()) != kHeader) return std::nullopt;
  SetJournal journal;
  bool hasPhase = false, ended = false;
  for (const auto& key : releasePreferenceKeys()) journal.preferences[key] = std::nullopt;
  size_t pos = kHeader.size();
  while (!ended) {
    if (pos >= text.size() || text[pos] != '\n') return std::nullopt;
    const size_t end = text.find('\n', pos + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(pos + 1, end - pos - 1);
    pos = end;
    if (line == "end") {
      ended = true;
      continue;
    }
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, tab);
    const auto value = unescaped(line.substr(tab + 1));
    if (!value) return std::nullopt;
    if (name == "phase") {
      hasPhase = false;
      for (const auto& [phase, phaseText] : phaseNames())
        if (phaseText == *value) journal.phase = phase, hasPhase = true;
      if (!hasPhase) return std::nullopt;
    } else if (name == "from") {
      journal.from = *value;
    } else if (name == "to") {
      journal.to = *value;
    } else if (name == "starts") {
      int starts = 0;
      const auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), starts);
      if (ec != std::errc() || p != value->data() + value->size() || starts < 0) return std::nullopt;
      journal.starts = starts;
    } else if (name.substr(0, kPreferencePrefix.size()) == kPreferencePrefix) {
      const auto key = unescaped(name.substr(kPreferencePrefix.size()));
      if (!key || !journal.preferences.count(*key)) return std::nullopt;
      journal.preferences[*key] = *value;
    } else {
      return std::nullopt;
    }
  }
  // Nothing may follow the end line.
  if (pos != text.size() - 1) return std::nullopt;
  if (!hasPhase || !ended) return std::nullopt;
  return journal;
}

bool LastKnownGood::isReserved(std::string_view relative) {
  return relative.substr(0, kFolder.size()) == kFolder &&
         (relative.size() == kFolder.size() || relative[kFolder.size()] == '/');
}

LastKnownGood::LastKnownGood(platform::Files& files, platform::Preferences& prefs, platform::Trace& trace,
                             std::string downloadPath)
    : files_(files), prefs_(prefs), trace_(trace), downloadPath_(std::move(downloadPath)) {
  foreign_ = nameIsForeign();
  if (downloadPath_.empty() || foreign_) return;
  if (auto text = files_.readFile(journalPath())) journal_ = SetJournal::parse(*text);
}

bool LastKnownGood::folderPresent() const { return !downloadPath_.empty() && files_.isDirectoryExist(folder()); }

bool LastKnownGood::nameIsForeign() const {
  if (downloadPath_.empty()) return false;
  // The download folder's own entry tells a folder from a link to one, which every path lookup
  // through the name would follow.
  const auto listing = files_.listDirectory(downloadPath_);
  for (const auto& entry : listing)
    if (entry.name == kFolder) return entry.kind != platform::Files::EntryKind::Directory;
  if (!listing.failed) return false;
  // A listing cut short may have missed it: only a name that is surely absent is no threat.
  const std::string name = downloadPath_ + std::string(kFolder);
  return files_.isFileExist(name) || files_.isDirectoryExist(name);
}

bool LastKnownGood::writeJournal(const SetJournal& journal) {
  if (!files_.replaceFileAtomically(journalPath(), journal.format())) return false;
  journal_ = journal;
  return true;
}

bool LastKnownGood::open(const std::string& from, const std::string& to) {
  // Looked at again: the launch may have run for minutes since it began.
  foreign_ = nameIsForeign();
  if (downloadPath_.empty() || foreign_) return false;
  if (journal_) {
    if (journal_->phase != SetJournal::Phase::Keeping && journal_->phase != SetJournal::Phase::Trial) return false;
    SetJournal next = *journal_;
    next.phase = SetJournal::Phase::Keeping;
    next.to = to;
    next.starts = 0;
    return writeJournal(next);
  }
  // A folder without a journal is what an ended drop or an unfinished open left: nothing in it counts.
  if (!removeTree(files_, folder())) return false;
  if (!files_.createDirectory(folder())) return false;
  SetJournal journal;
  journal.from = from;
  journal.to = to;
  for (const auto& key : releasePreferenceKeys())
    journal.preferences[key] = prefs_.contains(key) ? std::optional(prefs_.getString(key, "")) : std::nullopt;
  // The journal comes before anything kept, so a kept name never lies in a folder without one.
  if (!writeJournal(journal)) return false;
  return keep("md5.txt");
}

bool LastKnownGood::keep(const std::string& relative) {
  if (!journal_ || (journal_->phase != SetJournal::Phase::Keeping && journal_->phase != SetJournal::Phase::Trial))
    return true;
  const std::string kept = keptRoot() + relative;
  const std::string marker = addedRoot() + relative;
  // Kept once per set: later stores of the same path replace the new release's file, not the kept one's.
  if (files_.isFileExist(kept) || files_.isFileExist(marker)) return true;
  const std::string target = downloadPath_ + relative;
  if (files_.isFileExist(target)) {
    if (!files_.isDirectoryExist(keptRoot()) && !files_.createDirectory(keptRoot())) return false;
    if (!makeParents(files_, keptRoot(), relative)) return false;
    switch (files_.linkFile(target, kept)) {
      case platform::Files::LinkResult::Linked:
        return true;
      case platform::Files::LinkResult::Failed:
        return false;
      case platform::Files::LinkResult::Unsupported:
        break;
    }
    const bool copied = copyFile(files_, target, kept);
    trace_.record("keep_copy", {{"path", relative}, {"ok", copied}});
    return copied;
  }
  if (files_.isDirectoryExist(target)) return false;
  if (!files_.isDirectoryExist(addedRoot()) && !files_.createDirectory(addedRoot())) return false;
  // The marker is synced before the store creates the path, so a rollback always knows it.
  return makeParents(files_, addedRoot(), relative) && files_.replaceFileAtomically(marker, "");
}

bool LastKnownGood::beginTrial() {
  if (!journal_ || journal_->phase != SetJournal::Phase::Keeping) return false;
  SetJournal next = *journal_;
  next.phase = SetJournal::Phase::Trial;
  next.starts = 0;
  return writeJournal(next);
}

bool LastKnownGood::countStart() {
  if (!journal_ || journal_->phase != SetJournal::Phase::Trial || journal_->starts == INT_MAX) return false;
  SetJournal next = *journal_;
  ++next.starts;
  return writeJournal(next);
}

bool LastKnownGood::removeAddedPaths() {
  // A rollback that could not read every marker is not done: the folder stays for the next try.
  bool whole = true;
  for (const std::string& relative : filesBelow(files_, addedRoot(), &whole)) {
    const std::string target = downloadPath_ + relative;
    if (files_.isFileExist(target) && !files_.removeFile(target)) {
      whole = false;
      continue;
    }
    // Folders the release made for its files go with them; a folder still holding others stays.
    for (size_t slash = relative.rfind('/'); slash != std::string::npos && slash > 0;
         slash = relative.rfind('/', slash - 1)) {
      if (!files_.removeDirectory(downloadPath_ + relative.substr(0, slash + 1))) break;
    }
    files_.removeFile(addedRoot() + relative);
  }
  return whole;
}

bool LastKnownGood::place(const std::string& from, const std::string& to, const std::string& relative) {
  if (!makeParents(files_, downloadPath_, relative)) return false;
  if (files_.isFileExist(to) && !files_.removeFile(to)) return false;
  switch (files_.linkFile(from, to)) {
    case platform::Files::LinkResult::Linked:
      return true;
    case platform::Files::LinkResult::Failed:
      return false;
    case platform::Files::LinkResult::Unsupported:
      break;
  }
  return copyFile(files_, from, to);
}

bool LastKnownGood::restoreKeptFiles() {
  bool whole = true;
  for (const std::string& relative : filesBelow(files_, keptRoot(), &whole)) {
    const std::string kept = keptRoot() + relative;
    if (!place(kept, downloadPath_ + relative, relative)) {
      whole = false;
      continue;
    }
    files_.removeFile(kept);
  }
  return whole;
}

bool LastKnownGood::removeFolder() {
  // The journal goes last: until then a later launch knows what the folder is.
  removeTree(files_, keptRoot());
  removeTree(files_, addedRoot());
  files_.removeFile(journalPath());
  if (!removeTree(files_, folder())) return false;
  journal_.reset();
  return true;
}

bool LastKnownGood::rollBack() {
  if (!journal_ || journal_->phase == SetJournal::Phase::Dropping || foreign_) return false;
  if (journal_->phase != SetJournal::Phase::RollingBack) {
    SetJournal next = *journal_;
    next.phase = SetJournal::Phase::RollingBack;
    if (!writeJournal(next)) return false;
  }
  if (!removeAddedPaths() || !restoreKeptFiles()) return false;
  for (const auto& [key, value] : journal_->preferences) {
    if (value) {
      prefs_.setString(key, *value);
    } else {
      prefs_.remove(key);
    }
  }
  if (!prefs_.flush()) return false;
  return removeFolder();
}

bool LastKnownGood::drop() {
  if (foreign_) return false;
  if (journal_ && journal_->phase != SetJournal::Phase::Dropping) {
    SetJournal next = *journal_;
    next.phase = SetJournal::Phase::Dropping;
    if (!writeJournal(next)) return false;
  }
  return removeFolder();
}

LastKnownGood::Counts LastKnownGood::counts() const {
  return {static_cast<int>(filesBelow(files_, keptRoot()).size()),
          static_cast<int>(filesBelow(files_, addedRoot()).size())};
}

}  // namespace launcher::launch
