#include "launcher/launch/run/deltas.h"

#include <algorithm>

#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/core/url_path.h"
#include "launcher/platform/digest.h"
#include "launcher/platform/pixel_patcher.h"
#include "launcher/platform/temp_name.h"

namespace launcher::launch {

namespace {

constexpr int kIndexTimeout = 30;
constexpr int64_t kMaxEnvelopeBytes = 1024;

std::string lowerHex(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

DeltaOffers::DeltaOffers(std::vector<formats::DeltaOffer> offers, std::string folderUrl)
    : folderUrl_(std::move(folderUrl)) {
  for (auto& o : offers) {
    std::string path = o.path;
    byPath_.emplace(std::move(path), std::move(o));
  }
}

const formats::DeltaOffer* DeltaOffers::find(const ManifestEntry& entry, std::string_view localValue) const {
  const std::string base = lowerHex(localValue.substr(0, localValue.find('_')));
  const std::string result = lowerHex(entry.md5);
  if (!platform::isMd5Hex(base) || !platform::isMd5Hex(result)) return nullptr;
  const auto [from, to] = byPath_.equal_range(entry.path);
  for (auto it = from; it != to; ++it) {
    if (it->second.baseMd5 == base && it->second.resultMd5 == result) return &it->second;
  }
  return nullptr;
}

std::string DeltaOffers::urlOf(const formats::DeltaOffer& offer) const {
  return folderUrl_ + encodeUrlPath(formats::deltaRelativePath(offer.path, offer.baseMd5));
}

std::string deltaFolderUrlOf(std::string_view versionFolderUrl) {
  std::string url(versionFolderUrl);
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url + ".deltas/";
}

void DeltaIndexSource::fetch(Request request, std::function<void(DeltaOffers)> done) {
  SignedFetch f;
  f.documentUrl = deltaFolderUrlOf(request.versionFolderUrl) + encodeUrlPath(formats::deltaIndexName(request.manifestName));
  f.envelopeUrl = deltaFolderUrlOf(request.versionFolderUrl) +
                  encodeUrlPath(formats::deltaIndexName(request.manifestName) + ".sig");
  f.keys = request.publicKeyHex;
  f.expected = {formats::deltaIndexName(request.manifestName), request.resversion, request.locale};
  f.timeoutSeconds = kIndexTimeout;
  f.maxDocumentBytes = static_cast<int64_t>(formats::kMaxDeltaIndexBytes);
  f.maxEnvelopeBytes = kMaxEnvelopeBytes;
  const std::string folderUrl = deltaFolderUrlOf(request.versionFolderUrl);
  signed_.fetch(std::move(f), [this, folderUrl, done = std::move(done)](const SignedResult& result,
                                                                         platform::HttpRequest*) {
    switch (result.step) {
      case SignedResult::Step::Accepted:
        accept(folderUrl, result.document, done);
        return;
      case SignedResult::Step::Document:
        refuse("missing", done);
        return;
      case SignedResult::Step::Envelope:
        refuse("unsigned", done);
        return;
      case SignedResult::Step::Signature:
        services_.trace.record("delta_index", {{"reason", "signature"}, {"why", result.reason}});
        done({});
        return;
    }
  });
}

void DeltaIndexSource::accept(const std::string& folderUrl, std::string_view index,
                              const std::function<void(DeltaOffers)>& done) {
  auto offers = formats::parseDeltaIndex(index);
  if (!offers) {
    refuse("unreadable", done);
    return;
  }
  services_.trace.record("delta_index", {{"offers", static_cast<double>(offers->size())}});
  done(DeltaOffers(std::move(*offers), folderUrl));
}

void DeltaIndexSource::refuse(const char* reason, const std::function<void(DeltaOffers)>& done) {
  services_.trace.record("delta_index", {{"reason", reason}});
  done({});
}

bool fileHasMd5(const platform::Files& files, const std::string& target, std::string_view md5Hex) {
  const auto reader = files.openReader(target);
  if (!reader) return false;
  platform::Md5 md5;
  if (!reader->forEachPiece([&](std::string_view piece) {
        md5.update(piece);
        return true;
      }))
    return false;
  return platform::sameMd5Hex(md5.hexDigest(), md5Hex);
}

EntryOutcome rebuildFromDelta(platform::Files& files, platform::DeltaPatcher& patcher, const std::string& target,
                              const formats::DeltaOffer& offer, ContentRule content,
                              const platform::BodyReader& delta) {
  // The delta must be the one the (maybe signed) index names before a byte of it is decoded.
  uint64_t deltaBytes = 0;
  formats::Sha256 sha;
  if (!delta.forEachPiece([&](std::string_view piece) {
        deltaBytes += piece.size();
        sha.update(piece);
        return deltaBytes <= offer.deltaSize;
      }) ||
      deltaBytes != offer.deltaSize || sha.hexDigest() != offer.deltaSha256)
    return EntryOutcome::BadDelta;
  // The base is checked as it is read, not as the index remembers it. Mapped, not copied: the
  // rebuild reaches back into all of it, and a copy would double the memory a large file takes.
  const auto base = files.mapFile(target);
  if (!base || !platform::sameMd5Hex(platform::md5Hex(base->bytes()), offer.baseMd5)) return EntryOutcome::BaseChanged;
  // Written once and renamed into place like a whole body, by the same writer and judge, so its
  // sync joins the writer's batch before the next index instead of stalling the loop here.
  content.exactSize = offer.resultSize;
  content.checkMd5 = true;
  ContentWriter out(files, std::move(content));
  if (!out.open(platform::tempPathBeside(target), 0)) return EntryOutcome::NotStored;
  platform::PixelPatcher pixels(patcher);
  platform::DeltaPatcher& decoder =
      offer.kind == formats::DeltaKind::Pixels ? static_cast<platform::DeltaPatcher&>(pixels) : patcher;
  const auto outcome = decoder.rebuild(base->bytes(), delta, offer.resultSize,
                                       [&](std::string_view piece) { return out.append(piece); });
  // The judge's refusals are the rebuild's mismatch; the disk's failures stay what they are.
  const auto judged = [](EntryOutcome why) {
    return why == EntryOutcome::Stored || categoryOf(why) == FailureCategory::Disk ? why
                                                                                   : EntryOutcome::RebuildMismatch;
  };
  const auto dropped = [&](EntryOutcome why) {
    out.discard();
    return why;
  };
  // A write failed, or the result went past the listed size: no use decoding on.
  if (out.failure() != EntryOutcome::Stored) return dropped(judged(out.failure()));
  // This device's zlib encodes the rebuilt picture otherwise than the publisher's did.
  if (outcome == platform::DeltaPatcher::Outcome::NotReproduced) return dropped(EntryOutcome::RebuildMismatch);
  if (outcome != platform::DeltaPatcher::Outcome::Rebuilt) return dropped(EntryOutcome::BadDelta);
  const EntryOutcome stored = out.commitAs(target);
  return stored == EntryOutcome::Stored ? stored : dropped(judged(stored));
}

}  // namespace launcher::launch
