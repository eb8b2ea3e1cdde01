#include "launcher/launch/run/entry_outcome.h"

#include <cstring>

namespace launcher::launch {

namespace {

using C = FailureCategory;

// Indexed by EntryOutcome. The trace and report names are the ones tests, reports and studio
// dashboards read: change them here or nowhere.
constexpr OutcomeNames kNames[] = {
    /* Stored          */ {C::None, "", "", "stored", ""},
    /* NoSpace         */ {C::Disk, "disk_full", "", "no_space", "disk_full"},
    /* NotStored       */ {C::Disk, "", "", "not_stored", "not_stored"},
    /* BadChecksum     */ {C::Content, "bad_checksum", "", "not_stored", "bad_checksum"},
    /* BadSize         */ {C::Content, "bad_size", "", "bad_delta", "bad_size"},
    /* BadValidator    */ {C::Content, "bad_validator", "", "bad_validator", "bad_validator"},
    /* BaseChanged     */ {C::Content, "", "", "base_changed", "not_stored"},
    /* BadDelta        */ {C::Content, "", "", "bad_delta", "not_stored"},
    /* RebuildMismatch */ {C::Content, "", "", "mismatch", "not_stored"},
    /* Unlisted        */ {C::Signature, "bad_sha256", "unlisted", "not_stored", "bad_sha256"},
    /* ListedSize      */ {C::Signature, "bad_sha256", "size", "not_stored", "bad_sha256"},
    /* ListedDigest    */ {C::Signature, "bad_sha256", "digest", "not_stored", "bad_sha256"},
    /* Dropped         */ {C::Network, "", "", "", "network"},
    /* Status          */ {C::Refused, "", "", "status", "http_"},
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(EntryOutcome::Status) + 1);

}  // namespace

const OutcomeNames& describe(EntryOutcome outcome) { return kNames[static_cast<size_t>(outcome)]; }

EntryOutcome listOutcomeOf(const char* verdict) {
  if (!verdict) return EntryOutcome::Stored;
  if (std::strcmp(verdict, "unlisted") == 0) return EntryOutcome::Unlisted;
  if (std::strcmp(verdict, "size") == 0) return EntryOutcome::ListedSize;
  return EntryOutcome::ListedDigest;
}

}  // namespace launcher::launch
