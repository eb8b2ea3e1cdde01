#pragma once
// The last-known-good set: the files an update replaces, kept under a hidden folder of the
// download folder as second names of the same files (hard links; a copy only where the file
// system has none), the paths it adds, and the "md5.txt" and version preferences of the release
// they belong to, so that the release can be put back without the network.
//
// Its journal ("state" in the hidden folder) is replaced atomically at every change of phase and
// every counted start; each step after a journal write can be done again, so a process killed at
// any moment leaves a set that the next launch finishes keeping, rolling back or dropping, and
// the download folder is never handed over as a mix. Main thread only; nothing throws.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/platform/files.h"
#include "launcher/platform/preferences.h"
#include "launcher/platform/trace.h"

namespace launcher::launch {

// The preferences that describe which release the download folder holds.
const std::vector<std::string>& releasePreferenceKeys();

struct SetJournal {
  enum class Phase {
    Keeping,      // an update is replacing files; the kept files are those of `from`
    Trial,        // `to` is recorded in full and is being started; not yet ready
    RollingBack,  // `from` is being put back
    Dropping,     // `to` proved itself; the kept files are going
  };
  Phase phase = Phase::Keeping;
  std::string from;  // version key of the kept release
  std::string to;    // version key of the release being installed or on trial
  int starts = 0;    // hand-overs of `to` since it was recorded, none of which reached ready
  // The kept release's values of releasePreferenceKeys(); nullopt for one that was not set.
  std::map<std::string, std::optional<std::string>> preferences;

  std::string format() const;
  // nullopt for a text that is not a whole journal.
  static std::optional<SetJournal> parse(std::string_view text);
  friend bool operator==(const SetJournal&, const SetJournal&) = default;
};

const char* phaseName(SetJournal::Phase phase);

class LastKnownGood {
 public:
  // The hidden folder below the download folder; no download may name a path inside it.
  static constexpr std::string_view kFolder = ".last-known-good";
  // Whether a path relative to the download folder lies in the hidden folder.
  static bool isReserved(std::string_view relative);

  // `downloadPath` ends with "/". Reads the journal that an earlier launch left, if any.
  LastKnownGood(platform::Files& files, platform::Preferences& prefs, platform::Trace& trace,
                std::string downloadPath);

  // The set's journal; nullopt when no set is open.
  const std::optional<SetJournal>& journal() const { return journal_; }
  // Whether the hidden folder is there (with or without a usable journal).
  bool folderPresent() const;
  // Whether something other than a plain folder of the download folder has the hidden folder's
  // name (a link, to a folder elsewhere or not, a file). Then nothing is read, kept, rolled back
  // or removed through it: open, rollBack and drop fail, and no journal is read. Looked at when
  // the set is read and again at open.
  bool foreign() const { return foreign_; }

  // An update from `from` to `to` is about to store files. Opens a set that keeps `from`, its
  // "md5.txt" and its preferences; with a set open already (keeping, or a release on trial) the
  // set goes on keeping that same release, now for `to`, and the start count begins again.
  // False when the set could not be opened (nothing is kept then).
  bool open(const std::string& from, const std::string& to);
  // Before a file is stored at the download folder + `relative`: keeps the file there, or records
  // that there is none. True when done, already done, or no set is open; false when it could not
  // be kept. Linking impossible, the file is copied and the trace says "keep_copy".
  bool keep(const std::string& relative);
  // The update was recorded in full: the set moves to trial with no start counted.
  bool beginTrial();
  // One more start of the release on trial, durably. False when the journal could not be written.
  bool countStart();
  // Puts the kept release back: the paths it added go, the kept files return to their names, the
  // preferences get their kept values (flushed), and the set is gone. False when a step failed;
  // the journal says rolling back, and a later call (the next launch) goes on from there.
  bool rollBack();
  // Ends the set without touching the download folder: the kept names go. False when a step
  // failed; the journal says dropping and a later call finishes.
  bool drop();

  // Counts of the open set, for the trace.
  struct Counts {
    int kept = 0;
    int added = 0;
  };
  Counts counts() const;

 private:
  std::string folder() const { return downloadPath_ + std::string(kFolder) + "/"; }
  std::string keptRoot() const { return folder() + "files/"; }
  std::string addedRoot() const { return folder() + "added/"; }
  std::string journalPath() const { return folder() + "state"; }
  bool writeJournal(const SetJournal& journal);
  bool removeAddedPaths();
  bool restoreKeptFiles();
  bool place(const std::string& from, const std::string& to, const std::string& relative);
  bool removeFolder();
  bool nameIsForeign() const;

  platform::Files& files_;
  platform::Preferences& prefs_;
  platform::Trace& trace_;
  const std::string downloadPath_;
  std::optional<SetJournal> journal_;
  bool foreign_ = false;
};

}  // namespace launcher::launch
