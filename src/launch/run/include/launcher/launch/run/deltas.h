#pragma once
// Deltas in an update run: the delta index beside the manifest (formats/delta_index.h), the choice
// of a delta for an entry whose old content the device holds, and the rebuild of the entry's file
// from that content and the delta. Every failure here only means "fetch the whole file". Main
// thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/formats/delta_index.h"
#include "launcher/launch/core/life_token.h"
#include "launcher/launch/core/request_group.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/run/content_check.h"
#include "launcher/launch/run/entry_outcome.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/launch/trust/signed_source.h"

namespace launcher::launch {

// The deltas one run may fetch, and where they lie.
class DeltaOffers {
 public:
  DeltaOffers() = default;
  // `folderUrl` ends with "/": the delta folder beside the version folder.
  DeltaOffers(std::vector<formats::DeltaOffer> offers, std::string folderUrl);

  // The offer that rebuilds `entry`'s content from the content the local index records for it
  // (`localValue`, md5 "_" size); nullptr when there is none.
  const formats::DeltaOffer* find(const ManifestEntry& entry, std::string_view localValue) const;
  std::string urlOf(const formats::DeltaOffer& offer) const;
  bool empty() const { return byPath_.empty(); }

 private:
  std::multimap<std::string, formats::DeltaOffer, std::less<>> byPath_;
  std::string folderUrl_;
};

// The delta folder URL of a version folder URL ("mirror/1.0.2/" -> "mirror/1.0.2.deltas/").
std::string deltaFolderUrlOf(std::string_view versionFolderUrl);

// Fetches a run's delta index from the mirror whose manifest the run took; with a public key
// also its envelope, which must name the index, the version and the locale as a manifest's does.
// One attempt: a missing, unreadable or badly signed index means no deltas this run (trace
// `delta_index` with `reason`).
class DeltaIndexSource {
 public:
  using Request = VersionDocumentRequest;
  DeltaIndexSource(Services& services, RequestGroup& requests) : services_(services), signed_(services, requests) {}
  // `done` gets the offers (empty on any failure) once, on the main thread, after start returned.
  void fetch(Request request, std::function<void(DeltaOffers)> done);

 private:
  void accept(const std::string& folderUrl, std::string_view index, const std::function<void(DeltaOffers)>& done);
  void refuse(const char* reason, const std::function<void(DeltaOffers)>& done);

  Services& services_;
  SignedSource signed_;
};


// Whether the file at `target` has the md5 `md5Hex` (read piece by piece).
bool fileHasMd5(const platform::Files& files, const std::string& target, std::string_view md5Hex);

// Rebuilds `target` from its current content and `delta` (checked against the offer's size and
// SHA-256 first), streaming the result through the one writer and judge (content_check.h) into a
// replacement that is committed only when its size is the offer's, its MD5 `content.expectedMd5`
// (always checked) and `content` passes (in a signed run the signed list's size and SHA-256); otherwise `target` keeps its
// content and no temp stays.
// Like a whole body, the result is renamed into place through the files' appender, so it is on
// the disk only after the next Files::flushStored(), which every index write waits for.
// `patcher` decodes byte deltas; a pixel delta goes through a platform::PixelPatcher around it.
// Stored; BaseChanged (the local file is gone or no longer has the base md5); BadDelta (not the
// delta the index names, or it does not decode against the base); RebuildMismatch (the result's
// size or md5 is not the entry's, or a pixel delta's picture does not re-encode as the
// publisher's did, or not the listed content); NoSpace; NotStored (a write or the commit failed).
EntryOutcome rebuildFromDelta(platform::Files& files, platform::DeltaPatcher& patcher, const std::string& target,
                              const formats::DeltaOffer& offer, ContentRule content,
                              const platform::BodyReader& delta);

}  // namespace launcher::launch
