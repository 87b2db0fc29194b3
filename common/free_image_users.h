#pragma once

namespace zentavio::common_code {

// Process-wide user count of the image library. The first acquire initialises FreeImage,
// the last release de-initialises it. Safe to call from any thread; an acquire racing a
// release never sees a half-initialised library.
void acquireFreeImage();
void releaseFreeImage();

// Number of current users (for tests and diagnostics).
int freeImageUserCount();

// Holds one user reference for the lifetime of the object.
class FreeImageUser {
 public:
  FreeImageUser() { acquireFreeImage(); }
  ~FreeImageUser() { releaseFreeImage(); }
  FreeImageUser(const FreeImageUser&) = delete;
  FreeImageUser& operator=(const FreeImageUser&) = delete;
};

}  // namespace zentavio::common_code
