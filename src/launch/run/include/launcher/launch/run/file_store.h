#pragma once
// The launcher's small file store: whole-file writes, existence tests, folder creation and
// removal, and saving under paths relative to the download folder. The folder (ending with "/")
// is fixed when the store is made, at start-up: the global DOWNLOAD_PATH is only a copy for the
// game client, so nothing that changes a global can move where downloads are written. Main thread
// only; nothing throws; every failure is a result.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/platform/files.h"
#include "launcher/platform/globals.h"  // platform::Log
#include "launcher/platform/temp_name.h"

namespace launcher::launch {

// Whether `relative` may name a file inside the download folder: not empty, not absolute, not
// ending in "/", no backslash or NUL, no drive ("C:" at the start; ':' elsewhere is part of a
// name), and no "..", "." or empty segment (so "./md5.txt" and "a//b" are refused, not aliases).
// Paths that fail this come from outside input and are never written.
bool isSafeRelativePath(std::string_view relative);
// Where a name given to saveFile or checkPath lands: the download folder followed directly by the
// name, as the file system reads that ("/a/b", "a//b" and "./a/b" are "a/b" below it). "" when
// that is no safe relative path ("..", a drive, a folder): such a name is never written.
std::string belowDownloadFolder(std::string_view name);

class FileStore {
 public:
  // `downloadPath` ends with "/"; empty, every save fails. `log` (optional) receives the folder
  // removals that failed.
  FileStore(platform::Files& files, std::string downloadPath, platform::Log* log = nullptr)
      : files_(files), downloadPath_(std::move(downloadPath)), log_(log) {}

  // Opens `path` with the fopen `mode` and writes `content` in one piece. True when the file could
  // be opened (a later write error is not reported); false otherwise, and nothing is created.
  bool writeFile(const std::string& path, const std::string& content, const std::string& mode = "wb");
  // Replaces `path` with `content` through a temp file beside it and a rename, so the name always
  // holds the old or the new content. False on any failure (the old content stays).
  bool writeFileAtomically(const std::string& path, const std::string& content);

  // Makes every downloaded file stored so far durable (Files::flushStored); an index that names
  // them is written only after it. False when a sync failed.
  bool flushStored() { return files_.flushStored(); }

  // Appends `data` to `path` after its first `keep` bytes (anything after them is cut off), in
  // place and without a sync, never following a link. False when the file holds fewer than
  // `keep` bytes, cannot be opened safely, or a write failed (part of `data` may then be there).
  bool appendAfter(const std::string& path, uint64_t keep, std::string_view data);

  // The whole content; nullopt when it cannot be read. Relative names use the file search list.
  std::optional<std::string> readFile(const std::string& path) const;
  // The same, telling a missing file from one that could not be read.
  platform::Files::ReadResult readFileResult(const std::string& path) const { return files_.readFileResult(path); }
  // Writes a diagnostic line to the log given at construction, if any.
  void logLine(const std::string& line) const;
  // True when a file or a folder is found there. Relative names use the file search list.
  bool exists(const std::string& path) const;
  // Removes the file at `path`; true when nothing is left there (also when nothing was).
  bool removeFile(const std::string& path);

  // True when `exists` finds the path; otherwise whether creating that one folder succeeded.
  bool mkdir(const std::string& path);
  // Removes the folder (path ends with "/") and what it holds; entries that are neither files
  // nor folders stay, and so do the folders holding them. Always true.
  bool rmdir(const std::string& path);
  // True when the folder exists and can be entered, or when creating that one folder succeeded.
  bool checkDirOK(const std::string& path);
  // Makes sure the folders leading to the download folder + `name` exist (belowDownloadFolder).
  // Always true; a folder that cannot be made shows up as a failed write later. Unsafe names
  // create nothing.
  bool checkPath(const std::string& name);

  // Whether a file can ever be stored at the download folder + `relative` (a safe path): every segment
  // within kMaxNameBytes, the whole path within kMaxPathBytes, no folder at the target and no file
  // where one of its folders must go. False without a folder. With Folders::Known the caller
  // has seen the path's folders be folders (a file stored in that folder this run), and they
  // are not looked at again.
  enum class Folders { Look, Known };
  bool canEverStore(const std::string& relative, Folders folders = Folders::Look) const;
  // An entry's admission: canEverStore, and with Folders::Look the folders checkPath would make
  // made when it can be stored. False (nothing made) when it can never be.
  bool admit(const std::string& relative, Folders folders);
  // The file systems of the devices allow 255-byte names and 4095-byte paths; an atomic write
  // needs room for its temp name beside the target.
  static constexpr size_t kMaxNameBytes = 255 - platform::kTempNameExtraBytes;
  static constexpr size_t kMaxPathBytes = 4095 - platform::kTempNameExtraBytes;

  // Writes `content` (note: content first) to the download folder + `name` (belowDownloadFolder),
  // creating the folders on the way. The result of writeFile; false for an unsafe name or
  // without a folder.
  bool saveFile(const std::string& content, const std::string& name);
  // Like saveFile, but the file is replaced atomically.
  bool saveFileAtomically(const std::string& content, const std::string& name);

  // Removes the temp files that interrupted atomic writes left below the download folder (names that
  // platform::isTempFileName accepts) and the partial downloads kept for resuming
  // (platform::isResumeFileName), except those for which `keep(relative path)` is true.
  // Everything else stays untouched. The walk is bounded (kMaxTempScanEntries entries,
  // kMaxTempScanDepth folders deep) and never follows links. Returns the number removed.
  int removeLeftoverTempFiles(const std::function<bool(const std::string& relative)>& keep);
  static constexpr int kMaxTempScanEntries = 250000;
  static constexpr int kMaxTempScanDepth = 32;

  // The files the store writes through.
  platform::Files& files() const { return files_; }

  // The download folder fixed at construction.
  const std::string& downloadPath() const { return downloadPath_; }

 private:
  // The lengths canEverStore asks for, with a download folder.
  static bool fits(const std::string& root, const std::string& relative);
  void createParents(const std::string& relative);
  void removeTree(const std::string& folder);

  platform::Files& files_;
  const std::string downloadPath_;
  platform::Log* log_;
};

}  // namespace launcher::launch
