#pragma once
// File access of the platform: the writable folder, the file search list and whole-file I/O.
// Abstract so tests can wrap it and inject faults. Every method here (of Files, AppendFile and
// MappedFile) runs on the main thread, never throws, and reports failure by its result; no other
// thread of the launcher touches a file it stores (the HTTP clients hand a body to the main
// thread). An implementation's own threads (the desktop files' durability writer) are its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/platform/body.h"

namespace launcher::platform {

// A file that grows in place as bytes arrive, so every byte is written once: a partial download
// kept for resuming, or a body on its way to its name. Made by Files::openAppend. Main thread,
// every method.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Appends `data`. False once any write failed; what was written before stays, later writes are
  // ignored. A short write keeps the bytes that made it and fails.
  virtual bool write(std::string_view data) = 0;
  // Length of the file: the bytes kept at opening plus those written since.
  virtual uint64_t size() const = 0;
  // After a failed write or commit: whether the file system had no space left for it.
  virtual bool outOfSpace() const { return false; }
  // Renames the file over `target`, which must lie in the same folder (a name without a folder
  // part is not accepted). The bytes reach the disk before the next Files::flushStored() returns;
  // a power cut before that may leave `target` torn, so nothing may name it durably (an index)
  // until then. False on failure (the file stays under its own name); no write follows a commit.
  virtual bool commitAs(const std::string& target) = 0;
};

// A file's bytes, read-only, for as long as this lives (Files::mapFile). Main thread.
class MappedFile {
 public:
  virtual ~MappedFile() = default;
  virtual std::string_view bytes() const = 0;
};

// Main thread, every method but where its comment says otherwise.
class Files {
 public:
  virtual ~Files() = default;

  // The app's writable folder, ending with "/".
  virtual std::string writablePath() const = 0;

  // Appends an entry to the search list. A relative entry is anchored at the app's packaged
  // resource root; an absolute one is used as it is.
  virtual void addSearchPath(const std::string& entry) = 0;
  // The entries as added (before anchoring), in order.
  virtual std::vector<std::string> searchPaths() const = 0;

  // Absolute names come back unchanged. A relative name is looked up in the search list, first
  // hit wins; "" when it is found nowhere.
  virtual std::string fullPathForFilename(const std::string& name) const = 0;

  // Existence of a file (or, for isDirectory, a folder). Relative names use the search list.
  virtual bool isFileExist(const std::string& path) const = 0;
  virtual bool isDirectoryExist(const std::string& path) const = 0;

  // Whole content, or nullopt when the file cannot be opened or read. Relative names use the search list.
  virtual std::optional<std::string> readFile(const std::string& path) const = 0;

  // readFile that tells why nothing came back: NotFound when nothing is there, Unreadable when
  // something is there but could not be read (permissions, an I/O error, a folder).
  enum class ReadStatus { Read, NotFound, Unreadable };
  struct ReadResult {
    ReadStatus status = ReadStatus::NotFound;
    std::string content;  // what was read, for Read
  };
  virtual ReadResult readFileResult(const std::string& path) const;

  // The file's content for reading piece by piece, without holding it all in memory where the
  // platform can; nullptr when it cannot be opened. The reader reads the file as it is when read.
  // The default reads the whole file through readFile.
  virtual std::unique_ptr<BodyReader> openReader(const std::string& path) const;
  // The file's bytes, read-only and not copied where the platform can (the desktop maps the file,
  // so they cost address space and page cache, not heap); nullptr when it cannot be opened, read
  // or mapped. Read the bytes only while nothing writes the file: the launcher replaces files by
  // rename, which leaves the desktop's mapping with the old bytes, but the in-memory files' view
  // ends there. Main thread; the default holds what readFile gives.
  virtual std::unique_ptr<MappedFile> mapFile(const std::string& path) const;
  // The file's size in bytes; nullopt when there is no regular file. Below the writable folder a
  // symbolic link, at the name or on the way, is no file (as for writes). The default reads it whole.
  virtual std::optional<uint64_t> fileSize(const std::string& path) const;

  // Opens `path` with a standard fopen mode ("wb", "ab", ...) and writes `data` in one piece.
  // Returns false when the file cannot be opened; nothing is created then.
  virtual bool writeFile(const std::string& path, const std::string& data, const std::string& mode) = 0;

  // Writes `data` to a temp file beside `path`, syncs it and renames it over `path`, so `path`
  // always holds either the old or the new content. False on any failure (the temp is removed).
  virtual bool replaceFileAtomically(const std::string& path, const std::string& data) = 0;

  // Opens `path` for appending. Below the writable folder no component is followed when it is a
  // link, so a folder replaced by a link is refused. The file's first `keep` bytes stay and
  // anything after them is cut off; with `keep` 0 it is created or emptied. nullptr when it
  // cannot be opened safely, its folder is missing, or it holds fewer than `keep` bytes. Main
  // thread, like the file it gives.
  virtual std::unique_ptr<AppendFile> openAppend(const std::string& path, uint64_t keep) = 0;
  // Makes every file committed so far (AppendFile::commitAs) durable with its folder entry, so an
  // index written after this names only bytes that survive a power cut. Waits for the syncs still
  // under way. False when a sync failed. Main thread.
  virtual bool flushStored() { return true; }

  // Creates one folder (no parents). False on failure, including when it already exists.
  virtual bool createDirectory(const std::string& path) = 0;
  // True when `path` is a folder the process may enter (no change of the working folder).
  virtual bool canEnterDirectory(const std::string& path) const = 0;
  // Removes an empty folder; false on failure.
  virtual bool removeDirectory(const std::string& path) = 0;
  // Deletes a regular file; false on failure.
  virtual bool removeFile(const std::string& path) = 0;

  // Gives the regular file `existing` a second name `newPath` without copying a byte (a hard
  // link), so a later replace of either name by rename leaves the other with the old content.
  // Linked: both names hold the file. Unsupported: this file system (or platform) has no links
  // there; the caller may copy instead. Failed: anything else (no such file, `newPath` already
  // there, its folder missing). Nothing changes unless Linked. The default has no links.
  enum class LinkResult { Linked, Unsupported, Failed };
  virtual LinkResult linkFile(const std::string& existing, const std::string& newPath);

  enum class EntryKind { File, Directory, Other };
  struct Entry {
    std::string name;
    EntryKind kind;
  };
  // A folder's entries in the platform's order, without "." and "..". A path where no folder is
  // lists empty; a folder that cannot be opened or read to its end is `failed`, and its entries
  // are then only those read before the error: never the whole folder.
  struct Listing {
    std::vector<Entry> entries;
    bool failed = false;
    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }
    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
  };
  // See Listing for a folder that is missing or unreadable. Main thread (the desktop files allow
  // any thread: a read of the folder as it is).
  virtual Listing listDirectory(const std::string& path) const = 0;

  // The process's working folder.
  virtual std::string currentDirectory() const = 0;

  // Whether a missing file raises the platform's pop-up notice; the launcher switches it off.
  virtual void setPopupNotify(bool on) = 0;
};

// A Files that passes every call to another one: the base of wrappers that change a few calls
// (fault injection) and leave the rest, streaming writers included, to the target. Each call on
// the thread the target's method names.
class ForwardingFiles : public Files {
 public:
  // `target` must outlive the wrapper.
  explicit ForwardingFiles(Files& target) : target_(target) {}

  std::string writablePath() const override { return target_.writablePath(); }
  void addSearchPath(const std::string& entry) override { target_.addSearchPath(entry); }
  std::vector<std::string> searchPaths() const override { return target_.searchPaths(); }
  std::string fullPathForFilename(const std::string& name) const override { return target_.fullPathForFilename(name); }
  bool isFileExist(const std::string& path) const override { return target_.isFileExist(path); }
  bool isDirectoryExist(const std::string& path) const override { return target_.isDirectoryExist(path); }
  std::optional<std::string> readFile(const std::string& path) const override { return target_.readFile(path); }
  ReadResult readFileResult(const std::string& path) const override { return target_.readFileResult(path); }
  std::unique_ptr<BodyReader> openReader(const std::string& path) const override { return target_.openReader(path); }
  std::unique_ptr<MappedFile> mapFile(const std::string& path) const override { return target_.mapFile(path); }
  std::optional<uint64_t> fileSize(const std::string& path) const override { return target_.fileSize(path); }
  bool writeFile(const std::string& path, const std::string& data, const std::string& mode) override {
    return target_.writeFile(path, data, mode);
  }
  bool replaceFileAtomically(const std::string& path, const std::string& data) override {
    return target_.replaceFileAtomically(path, data);
  }
  std::unique_ptr<AppendFile> openAppend(const std::string& path, uint64_t keep) override {
    return target_.openAppend(path, keep);
  }
  bool flushStored() override { return target_.flushStored(); }
  bool createDirectory(const std::string& path) override { return target_.createDirectory(path); }
  bool canEnterDirectory(const std::string& path) const override { return target_.canEnterDirectory(path); }
  bool removeDirectory(const std::string& path) override { return target_.removeDirectory(path); }
  bool removeFile(const std::string& path) override { return target_.removeFile(path); }
  LinkResult linkFile(const std::string& existing, const std::string& newPath) override {
    return target_.linkFile(existing, newPath);
  }
  Listing listDirectory(const std::string& path) const override { return target_.listDirectory(path); }
  std::string currentDirectory() const override { return target_.currentDirectory(); }
  void setPopupNotify(bool on) override { target_.setPopupNotify(on); }

 protected:
  Files& target() const { return target_; }

 private:
  Files& target_;
};

}  // namespace launcher::platform
