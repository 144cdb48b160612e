#include <locale.h>

#include "platform/locale.hpp"

namespace hivekit::platform {

namespace {

locale_t Utf8Locale() {
  // Made once and never freed: every thread that switches shares it.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

ScopedUtf8Ctype::ScopedUtf8Ctype() {
  if (locale_t loc = Utf8Locale()) previous_ = uselocale(loc);
}

ScopedUtf8Ctype::~ScopedUtf8Ctype() {
  if (previous_) uselocale(static_cast<locale_t>(previous_));
}

}  // namespace hivekit::platform
