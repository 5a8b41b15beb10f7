// UTF-8 both ways: the strict check the cache applies to MORVEX_CACHE_PATH and the NPY reader to
// version 3.0 headers, and the encoder behind the header parser's escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvex {

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of the code point cp (at most U+10FFFF; surrogates are written as they come,
// as Python does for escapes inside a string literal).
void append_utf8(std::string &out, std::uint32_t cp);

} // namespace morvex
