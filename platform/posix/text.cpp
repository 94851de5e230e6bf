/*
 * Native text is the UTF-8 itself, so both conversions pass it through unchecked; a directory
 * keeps its trailing slash.
 */
#include "platform.h"

namespace qvj::platform {

NativeString toNative(std::string_view utf8) { return NativeString(utf8); }

std::optional<std::string> toUtf8(const NativeString& text) { return text; }

NativeString directoryOf(const NativeString& path) {
    const auto cut = path.find_last_of('/');
    return cut == NativeString::npos ? NativeString() : path.substr(0, cut + 1);
}

}  // namespace qvj::platform
