// Strict UTF-8: what the tool accepts as a channel name.
#pragma once

#include <string>
#include <string_view>

namespace qvj::tool {

// False for stray or missing continuation bytes, overlong forms, surrogates
// and code points above U+10FFFF.
bool isStrictUtf8(std::string_view bytes);
// UTF-16 form of strict UTF-8; false (and `out` empty) when the bytes are not.
bool utf8ToUtf16(std::string_view bytes, std::u16string& out);

}  // namespace qvj::tool
