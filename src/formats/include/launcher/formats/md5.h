#pragma once
// MD5 digests as hexadecimal text: what a manifest entry records of a file's content, computed by
// the publisher and checked by the launcher. Any thread; no shared state.

#include <memory>
#include <string>
#include <string_view>

namespace launcher::formats {

// Incremental MD5 for content that arrives in pieces.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(std::string_view data);
  // The digest of everything fed so far as 32 lower-case hex characters; "" when the digest is
  // unavailable (which then matches nothing). Ends the digest: later updates are ignored.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `data` as 32 lower-case hex characters ("" when unavailable).
std::string md5Hex(std::string_view data);

// True when `text` is 32 hex characters, either case.
bool isMd5Hex(std::string_view text);

// True when both are MD5 hex texts of the same digest (letters compared case-insensitively).
// False when either is not 32 hex characters, so an empty expectation never matches.
bool sameMd5Hex(std::string_view actual, std::string_view expected);

}  // namespace launcher::formats
