// Unicode letter-or-digit test behind the identifier rule of configured names.
//
// A code point qualifies when it has the Alphabetic property or a numeric
// general category (Nd, Nl, No). The table is generated from the Unicode
// Character Database by scripts/gen_unicode_alnum.pl and compiled in, so the
// answer never depends on the process locale. Pure; safe from any thread.
#pragma once

namespace dravik {

bool is_unicode_alphanumeric(char32_t code_point) noexcept;

}  // namespace dravik
