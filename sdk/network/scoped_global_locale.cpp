/*
 * Implements the locale swap: std::locale::global returns the locale it replaces, which the
 * destructor reinstates.
 */
#include "sdk/network/scoped_global_locale.h"

namespace zentavio::common_code {

ScopedGlobalLocale::ScopedGlobalLocale() : previous_(std::locale::global(std::locale::classic())) {}

ScopedGlobalLocale::~ScopedGlobalLocale() { std::locale::global(previous_); }

}  // namespace zentavio::common_code
