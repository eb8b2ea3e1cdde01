#pragma once
// Release channels and staged rollouts, shared by the launcher that reads them and the publisher
// that writes them.
//
// A channel is a second server configuration document beside the default one, so one mirror can
// run beta and production: the launcher with the package setting UpdateChannel asks for
// "arealist_<bundle>_<app>_<channel>.xml" instead of "arealist_<bundle>_<app>.xml".
//
// A staged rollout is a top-level element of that document, which launchers that do not know it
// ignore:
//   <resources resversion="PREVIOUS" ...>mirrors</resources>
//   <rollout resversion="NEW" share="0.3"/>
// A device takes NEW when its bucket (its install salt hashed with NEW) is below the share, or
// when it already holds NEW; every other device reads the document as if the rollout were absent.

#include <optional>
#include <string>
#include <string_view>

namespace launcher::formats {

// 1 to 32 ASCII letters, digits or "-": a name that goes into a URL and a file name unchanged.
bool isChannelName(std::string_view channel);

// "arealist_<bundle>_<app>.xml", with "_<channel>" before ".xml" when the channel is not empty.
std::string serverListName(std::string_view bundle, std::string_view appVersion, std::string_view channel);

// The device's bucket for one release: the first 64 bits of SHA-256(salt "\n" version) as a
// fraction in [0, 1). A fresh version draws a fresh, independent cohort from the same salt.
double rolloutBucket(std::string_view salt, std::string_view version);

// A share as the document writes it: "0", "1", or "0." and 1 to 6 digits ("1.0" too). nullopt
// for anything else, so a garbled share never reads as a number it does not say.
std::optional<double> parseRolloutShare(std::string_view text);
// The document's form of a share in [0, 1], rounded to 6 decimals, without trailing zeros.
std::string rolloutShareText(double share);

}  // namespace launcher::formats
