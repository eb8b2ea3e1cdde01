#pragma once
// One attempt at a manifest entry, as a whole file or as a delta: the request with its range and
// limits, the body into the one writer (a FileFetch), a delta's rebuild, and one typed end
// (EntryEnd) for the plan to apply. What the run does next is not decided here: the plan's table
// (download_plan.h) does that from the end. Main thread, but for the body sink calls (FileFetch).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "launcher/formats/delta_index.h"
#include "launcher/launch/core/request_group.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/run/content_check.h"
#include "launcher/launch/run/entry_outcome.h"
#include "launcher/launch/run/partial_download.h"

namespace launcher::launch {

// What one attempt asks for, and how its body is stored and judged.
struct EntryRequest {
  std::string path;  // the entry's manifest path, for the trace
  std::string url;
  FetchTarget fetch;  // the body: the file itself, or the delta beside it
  int timeoutSeconds = 0;
  int64_t maxBodyBytes = 0;
  // The delta fetched instead of the file, and what the file rebuilt from it must be.
  std::optional<formats::DeltaOffer> delta;
  std::string rebuilds;  // the file the delta rebuilds (full path)
  ContentRule rebuilt;
};

class EntryFetch : public std::enable_shared_from_this<EntryFetch> {
 public:
  using Ended = std::function<void(const EntryEnd&)>;
  // Starts the attempt. `beforeStore` runs just before the fetched or rebuilt file replaces the
  // target; `ended` gets the one end, after start returned, once the request is let go. No call
  // comes after the group cancelled the request.
  static void start(Services& services, RequestGroup& requests, PartialDownloads& partials, EntryRequest request,
                    std::function<void()> beforeStore, Ended ended);

 private:
  EntryFetch(Services& services, EntryRequest request, std::function<void()> beforeStore, Ended ended);
  // A notification of the request: the last one ends the attempt (the request cancelled, the
  // end handed to `ended`); the others change nothing.
  void onEvent(const platform::HttpEvent& event, platform::HttpRequest& request);
  EntryOutcome onCompleted(const platform::HttpRequest& request);
  // The fetched delta, rebuilt into the entry's file through the same judge and writer.
  EntryOutcome rebuild();

  Services& services_;
  const EntryRequest request_;
  std::function<void()> beforeStore_;
  Ended ended_;
  int64_t startedAt_ = 0;
  std::shared_ptr<FileFetch> body_;
};

}  // namespace launcher::launch
