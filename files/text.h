// UTF-8 <-> UTF-16 conversion.
//
// Text is UTF-8 everywhere inside the program; these conversions serve the
// places that need UTF-16. They never fail: a byte sequence that is not valid
// UTF-8, or an unpaired surrogate, becomes U+FFFD.
#pragma once

#include <string>

namespace remote {

// Converts the whole string, embedded zero bytes included. Every maximal
// ill-formed subsequence (a stray byte, an overlong form, an encoded
// surrogate, a value above U+10FFFF, a sequence cut short) becomes one U+FFFD.
std::u16string to_wide(const std::string& utf8);

// Converts the whole string; an unpaired surrogate becomes U+FFFD
// (the bytes EF BF BD).
std::string to_utf8(const std::u16string& utf16);

}  // namespace remote
