#pragma once

#include <string>

namespace zentavio::common_code {

// Process-wide user count of the image library. The first acquire initialises FreeImage,
// the last release de-initialises it. Safe to call from any thread; an acquire racing a
// release never sees a half-initialised library.
void acquireFreeImage();
void releaseFreeImage();

// Number of current users (for tests and diagnostics).
int freeImageUserCount();

// The library reports damaged or unusual data as text messages. From the first acquire on,
// every message is logged (Warning, category DataType) and counted by the innermost
// FreeImageMessages of the thread that caused it.
//
// Counts the messages the library reports on the calling thread while the object lives,
// so that a caller can tell whether its own call was complained about. A quiet counter
// does not log the messages it counts (the caller repeats the call and logs then).
class FreeImageMessages {
 public:
  explicit FreeImageMessages(bool logThem = true);
  ~FreeImageMessages();
  FreeImageMessages(const FreeImageMessages&) = delete;
  FreeImageMessages& operator=(const FreeImageMessages&) = delete;

  int count() const { return count_; }
  // The first message counted; empty when there was none.
  const std::string& first() const { return first_; }

  // Called by the library's message hook.
  void record(const char* message);
  bool logsMessages() const { return logThem_; }

 private:
  FreeImageMessages* outer_;
  bool logThem_;
  int count_ = 0;
  std::string first_;
};

// Holds one user reference for the lifetime of the object.
class FreeImageUser {
 public:
  FreeImageUser() { acquireFreeImage(); }
  ~FreeImageUser() { releaseFreeImage(); }
  FreeImageUser(const FreeImageUser&) = delete;
  FreeImageUser& operator=(const FreeImageUser&) = delete;
};

}  // namespace zentavio::common_code
