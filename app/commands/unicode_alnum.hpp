#pragma once

namespace corvanta {

// A letter or digit in the Unicode sense: the Alphabetic property or a numeric category
// (Nd, Nl, No), Unicode 14.
bool is_unicode_alphanumeric(char32_t c);

}  // namespace corvanta
