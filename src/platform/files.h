#pragma once
// File access of the platform: the writable folder, the file search list and whole-file I/O.
// Abstract so tests can wrap it and inject faults. All methods run on the main thread, never
// throw, and report failure by their result.

#include <optional>
#include <string>
#include <vector>

namespace platform {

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

  // Opens `path` with a standard fopen mode ("wb", "ab", ...) and writes `data` in one piece.
  // Returns false when the file cannot be opened; nothing is created then.
  virtual bool writeFile(const std::string& path, const std::string& data, const std::string& mode) = 0;

  // Writes `data` to a temp file beside `path`, syncs it and renames it over `path`, so `path`
  // always holds either the old or the new content. False on any failure (the temp is removed).
  virtual bool replaceFileAtomically(const std::string& path, const std::string& data) = 0;

  // Creates one folder (no parents). False on failure, including when it already exists.
  virtual bool createDirectory(const std::string& path) = 0;
  // True when `path` is a folder the process may enter (no change of the working folder).
  virtual bool canEnterDirectory(const std::string& path) const = 0;
  // Removes an empty folder; false on failure.
  virtual bool removeDirectory(const std::string& path) = 0;
  // Deletes a regular file; false on failure.
  virtual bool removeFile(const std::string& path) = 0;

  enum class EntryKind { File, Directory, Other };
  struct Entry {
    std::string name;
    EntryKind kind;
  };
  // Entries of a folder in the platform's order, without "." and ".."; empty when unreadable.
  virtual std::vector<Entry> listDirectory(const std::string& path) const = 0;

  // The process's working folder.
  virtual std::string currentDirectory() const = 0;

  // Whether a missing file raises the platform's pop-up notice; the launcher switches it off.
  virtual void setPopupNotify(bool on) = 0;
};

}  // namespace platform
