#pragma once

#include <locale>

namespace zentavio::common_code {

// Makes the classic "C" locale the process's global locale (all categories, through
// std::locale::global, which also calls setlocale) for its lifetime, and restores the locale
// that was global when it was made. It switches process-wide state: every other thread that
// formats or parses numbers meanwhile sees the classic locale, and glibc's setlocale is not
// thread-safe, so it races with them. Prefer streams imbued with the classic locale.
class ScopedGlobalLocale {
 public:
  ScopedGlobalLocale();
  ~ScopedGlobalLocale();
  ScopedGlobalLocale(const ScopedGlobalLocale&) = delete;
  ScopedGlobalLocale& operator=(const ScopedGlobalLocale&) = delete;

 private:
  std::locale previous_;
};

}  // namespace zentavio::common_code
