#pragma once
// The SHA-256 list of a signed run (formats/sha_list.h), fetched once, from the mirror whose
// signed manifest the run took; each stored file is checked against it (content_check.h). Under
// a key the list, not the manifest's MD5, is what vouches for a file's content: an MD5 can be
// matched by a forged file, a SHA-256 cannot. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "launcher/formats/sha_list.h"
#include "launcher/launch/core/life_token.h"
#include "launcher/launch/core/request_group.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/trust/signed_source.h"

namespace launcher::launch {

// Fetches "<manifest>.sha256.sig", then "<manifest>.sha256": the list counts only when its
// envelope verifies under the key and names the list's bytes, its name, the manifest's version
// and locale, and has not expired. Compressed (the server announces it for the version), it
// fetches "<manifest>.sha256.zip.sized.sig", verifies it, then reads no more of
// "<manifest>.sha256.zip" than the size it signs, and inflates it; the plain list is then never
// asked for. One attempt; the manifest source makes a refusal a failed manifest attempt (the next
// mirror, then the mirrors-exhausted alert), since a mirror whose files nothing vouches for is as
// good as one whose manifest is badly signed.
class ShaListSource {
 public:
  struct Request : VersionDocumentRequest {
    bool compressed = false;
  };
  // Why the list was refused, for the trace: the URL of the request at fault and a reason of
  // signedDocumentRefusal, or "missing" (not fetched), "unreadable" (no envelope, or no list);
  // compressed also "unsized" and "size" (signed for no size, or a body past it).
  struct Refusal {
    std::string url;
    std::string reason;
  };
  using Done = std::function<void(std::shared_ptr<const formats::ShaList> list, Refusal refusal)>;

  ShaListSource(Services& services, RequestGroup& requests) : signed_(services, requests) {}
  // `done` gets the list, or nullptr and the refusal, once, on the main thread, after fetch
  // returned. A fetch replaces one under way, whose `done` is never called.
  void fetch(Request request, Done done);

 private:
  SignedSource signed_;
  std::unique_ptr<LifeToken> life_;
};

// The URL of a manifest's list below its version folder URL, plain or compressed.
std::string shaListUrl(const std::string& versionFolderUrl, const std::string& manifestName, bool compressed = false);


}  // namespace launcher::launch
