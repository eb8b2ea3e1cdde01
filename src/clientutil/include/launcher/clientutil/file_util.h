#pragma once
// File operations offered to the game client. Paths are used as passed: absolute, or relative to
// the process's working folder; the file search list is never consulted. No operation raises on a
// missing or unreadable file. Main thread only, like the Files it works through.

#include <functional>
#include <optional>
#include <string>

#include "launcher/platform/files.h"
#include "launcher/platform/globals.h"

namespace launcher::clientutil {

class FileUtil {
 public:
  // The platform's name: "windows", "mac", "android" or "ios".
  using PlatformName = std::function<std::string()>;

  // `files` and `log` must outlive this object.
  FileUtil(platform::Files& files, PlatformName platformName, platform::Log& log);

  // The whole content as raw bytes; nullopt when the file cannot be opened or read.
  std::optional<std::string> readFile(const std::string& path) const;

  // Replaces the file's whole content. A failure is not reported; the file then holds its old
  // content, never part of the new one.
  void writeFile(const std::string& path, const std::string& content);

  // Empties the file, then deletes it, except on "windows", where it stays in place, empty.
  // Failures are not reported.
  void removeFile(const std::string& path);

  // Whether the file is present and, when `code` is given, whether `code` equals exactly the
  // lower-case hexadecimal MD5 of the file's bytes written as upper-case hexadecimal text. Logs
  // the path, the code ("nil" when absent) and, when computed, the local code.
  bool checkFile(const std::string& path, const std::optional<std::string>& code) const;

  // True when `path` is a folder the process can enter (the working folder stays as it is) or one
  // level of folder that could be created there (logged); false stands for absent otherwise.
  bool checkDirOK(const std::string& path);

 private:
  std::string resolved(const std::string& path) const;

  platform::Files& files_;
  PlatformName platformName_;
  platform::Log& log_;
};

// The lower-case hexadecimal MD5 of the upper-case hexadecimal text of `bytes` ("AB" hashes
// "4142"), computed without building that text in one piece.
std::string md5OfHexText(const std::string& bytes);

}  // namespace launcher::clientutil
