/*
 * Names the hidden files kept beside a destination file, recognises those names again, and reads
 * and writes the small records used to resume a transfer. Temporary names end in a random number,
 * while the two resume names follow from the path alone, so a later run can find them. The
 * recognisers expect a bare file name without its folder, and their markers must stay in step with
 * the builders.
 */
#include "launcher/formats/temp_name.h"

#include <cstdint>
#include <random>

namespace launcher::formats {

namespace {

constexpr std::string_view kMarker = ".part";
constexpr size_t kMaxDigits = 20;  // a 64-bit number

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasTempForm(std::string_view name, std::string_view marker) {
  // Digits are counted from the end: ".a.png.part123" gives three digits and the head
  // ".a.png.part".
  size_t digitsAt = name.size();
  while (digitsAt > 0 && isDigit(name[digitsAt - 1])) --digitsAt;
  const size_t digits = name.size() - digitsAt;
  if (digits == 0 || digits > kMaxDigits) return false;
  const std::string_view head = name.substr(0, digitsAt);
  // "." + at least one character of the destination's name + the marker.
  return head.size() > marker.size() + 1 && head.front() == '.' && head.ends_with(marker);
}

}  // namespace

std::string tempPathBeside(const std::string& path) {
  // Each thread seeds its own generator once, so calls from several threads share no state and
  // need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + std::string(kMarker) + std::to_string(rng());
}

namespace {

constexpr std::string_view kResumeMarker = ".resume";
constexpr std::string_view kTagMarker = ".resume.tag";

std::string hiddenBeside(const std::string& path, std::string_view marker) {
  const size_t slash = path.rfind('/');
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, nameAt) + "." + path.substr(nameAt) + std::string(marker);
}

bool hasResumeForm(std::string_view name, std::string_view marker) {
  return name.size() > marker.size() + 1 && name.front() == '.' && name.ends_with(marker);
}

}  // namespace

std::string resumePathBeside(const std::string& path) { return hiddenBeside(path, kResumeMarker); }
std::string resumeTagPathBeside(const std::string& path) { return hiddenBeside(path, kTagMarker); }

bool isResumeFileName(std::string_view name) {
  // A tag name ends in ".tag", so the first test misses it and the second is needed.
  return hasResumeForm(name, kResumeMarker) || hasResumeForm(name, kTagMarker);
}

bool isTempFileName(std::string_view name) {
  return hasTempForm(name, kMarker);
}

std::optional<uint64_t> contentRangeStart(std::string_view contentRange) {
  constexpr std::string_view kUnit = "bytes ";
  if (!contentRange.starts_with(kUnit)) return std::nullopt;
  contentRange.remove_prefix(kUnit.size());
  const size_t dash = contentRange.find('-');
  const std::string_view digits = contentRange.substr(0, dash);
  if (dash == std::string_view::npos || digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t first = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    first = first * 10 + static_cast<uint64_t>(c - '0');
  }
  return first;
}

std::string resumeTagText(const ResumeTag& tag) {
  // Line feeds separate the three parts, so neither value nor validator may contain one.
  return tag.value + "\n" + tag.validator + "\n" + std::to_string(tag.bytes) + "\n";
}

std::optional<ResumeTag> parseResumeTag(const std::string& text) {
  const size_t first = text.find('\n');
  const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  if (second == std::string::npos || text.back() != '\n') return std::nullopt;
  // For "v\ne\n42\n", second is 3 and the size 7, so two characters are taken. With nothing after
  // the second line feed the count wraps round, but substr clamps it and the empty result is
  // refused below.
  const std::string digits = text.substr(second + 1, text.size() - second - 2);
  // This check also keeps std::stoull from throwing.
  if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  ResumeTag tag{text.substr(0, first), text.substr(first + 1, second - first - 1), std::stoull(digits)};
  // A validator that could not be sent back is worth nothing: the partial is not resumed.
  if (!isSendableValidator(tag.validator)) return std::nullopt;
  return tag;
}

}  // namespace launcher::formats
