#pragma once
// Names of the launcher's own package settings (globals), in one place. All are mixed case, so the
// server configuration, which sets only upper-case names, can neither set nor remove them. What
// each one does is told where it is read (the header named beside it).

namespace launcher::launch {

// The hex Ed25519 public key a run checks the signed documents with; empty: nothing is checked
// (run/updater.h).
inline constexpr const char* kResourcePublicKeySetting = "ResourcePublicKey";
// More keys, comma-separated, trusted beside it (trust/key_rotation.h).
inline constexpr const char* kPublicKeysSetting = "ResourcePublicKeys";
// The release channel asked for (core/package_define.h).
inline constexpr const char* kUpdateChannelSetting = "UpdateChannel";
// Download workers and the wait between a worker's steps (run/updater.h).
inline constexpr const char* kDownloadWorkersSetting = "DownloadWorkers";
inline constexpr const char* kDownloadStepSetting = "DownloadStepSeconds";
// Store a file only when its content has its entry's MD5, without signatures (run/updater.h).
inline constexpr const char* kVerifyMd5Setting = "VerifyResourceMd5";
// Resume of cut transfers, on unless "0", "false" or "off" (run/updater.h).
inline constexpr const char* kResumeSetting = "ResumeDownloads";
// Deltas where the server announces them, unless "0", "false" or "off" (run/updater.h).
inline constexpr const char* kDeltasSetting = "UseDeltas";
// Failed starts of a new release before it is rolled back; unset: never (release/release_trial.h).
inline constexpr const char* kFailedStartsSetting = "FailedStartsBeforeRollback";

// The one preference the launcher writes beyond the plain launcher's three: set (and flushed)
// when a main run is about to replace files, removed (and flushed) when that run is recorded or
// undone, so a launch that meets no fault ends with exactly the plain preferences. Present at
// start-up, it says the last run was cut and which version, from which mirrors, it was fetching
// (run/updater.h: Updater::unfinishedRun).
inline constexpr const char* kUnfinishedRunPreference = "UnfinishedResVersion";

}  // namespace launcher::launch
