#pragma once
// Files a rollback took away (formats/removal_list.h): the run removes a listed file only where
// the device holds exactly what an earlier release of the mirror shipped under that name. Main
// thread only.

#include <functional>
#include <string>
#include <vector>

#include "launcher/formats/removal_list.h"
#include "launcher/launch/core/request_group.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/run/file_store.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/launch/trust/signed_source.h"

namespace launcher::launch {

// The entries of `list` whose paths the new manifest does not name: those are the run's to remove.
std::vector<formats::RemovalEntry> removalsBeyond(std::vector<formats::RemovalEntry> list, const Md5View& manifest);

// Removes from the download folder, and then from `local`, every listed file whose entry in
// `local` is the listed value and whose bytes on the disk still have the listed md5 (a file the
// game client rewrote stays). `beforeRemove(relative)` runs just before each removal (the release
// trial keeps the file). A path that is not a safe relative path, or a file that cannot be
// removed, stays where it is and in `local`. The paths removed, in the list's order.
std::vector<std::string> applyRemovals(const std::vector<formats::RemovalEntry>& list, Md5Map& local, FileStore& store,
                                       const std::function<void(const std::string&)>& beforeRemove);


// Fetches "<manifest>.remove" from the version folder the run took its manifest from; with keys
// also its envelope, which must name the list, the version and the locale. One attempt: a
// missing, unreadable or badly signed list removes nothing (trace `removal_list` with `reason`).
class RemovalListSource {
 public:
  using Request = VersionDocumentRequest;
  RemovalListSource(Services& services, RequestGroup& requests) : services_(services), signed_(services, requests) {}
  // `done` gets the entries (empty on any failure) once, on the main thread, after fetch returned.
  void fetch(Request request, std::function<void(std::vector<formats::RemovalEntry>)> done);

 private:
  using Done = std::function<void(std::vector<formats::RemovalEntry>)>;
  void refuse(const char* reason, const Done& done);

  Services& services_;
  SignedSource signed_;
};

}  // namespace launcher::launch
