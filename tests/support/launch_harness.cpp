/*
 * Sets up a launcher run on real temporary files: packaged resources and demo archives go under
 * the app root first, then start() builds the launcher and runs it. The demo scripts leave their
 * traces in script globals, where a test can read them.
 */
#include "support/launch_harness.h"

#include <zip.h>

#include <stdexcept>

namespace launcher::testing_support {

void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("cannot create " + path);
  for (const auto& [name, content] : entries) {
    // The 0 leaves the buffer with the caller, and libzip reads it only in zip_close, so `entries`
    // must live until then.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    if (zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) throw std::runtime_error("zip add " + name);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip close " + path);
}

LaunchHarness::LaunchHarness() {
  director.setResourceReader([this](const std::string& name) { return files.readFile(name); });
}

// Runs before any member is destroyed, so the launcher and its services still exist during the
// purge.
LaunchHarness::~LaunchHarness() { director.purge(); }

void LaunchHarness::addPackaged(const std::string& relative, const std::string& content) {
  writeText(appRoot.file("res/" + relative), content);
}

void LaunchHarness::addDemoArchives(const std::string& frameworkName, const std::string& gameName) {
  // writeZip creates no folders, so this one must exist first.
  std::filesystem::create_directories(appRoot.file("res"));
  std::vector<std::pair<std::string, std::string>> framework;
  // Each module appends its name when it runs: core followed by shortcuts leaves "coreshortcuts".
  for (const char* m : {"core", "shortcuts", "components", "bindings"})
    framework.emplace_back(std::string("framework/") + m + ".lua",
                           std::string("FRAMEWORK_ORDER = (FRAMEWORK_ORDER or '') .. '") + m + ",' return {}");
  writeZip(appRoot.file("res/" + frameworkName), framework);
  writeZip(appRoot.file("res/" + gameName),
           {{"script/GameClient.lua",
             "return { start = function() GAME_STARTED = (GAME_STARTED or 0) + 1 "
             "GAME_SAW_UPDATE = update and update.name end }"}});
}

launch::Launcher& LaunchHarness::start(launch::SuppliedSettings supplied) {
  launcher = std::make_unique<launch::Launcher>(services, std::move(supplied));
  launcher->main();
  return *launcher;
}

}  // namespace launcher::testing_support
