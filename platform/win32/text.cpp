/*
 * Converts text between UTF-8 and the wide strings of Windows, and cuts a path down to its
 * directory. Each conversion calls Windows twice, first to measure and then to fill a string of
 * exactly that length.
 */
#include <windows.h>

#include "platform.h"

namespace qvj::platform {

NativeString toNative(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    // A failed conversion looks the same to the caller as empty input.
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::optional<std::string> toUtf8(const NativeString& text) {
    if (text.empty()) return std::string();
    // Unlike toNative, this refuses malformed input: an unpaired surrogate gives nullopt.
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), n, nullptr, nullptr);
    return out;
}

NativeString directoryOf(const NativeString& path) {
    const auto cut = path.find_last_of(L"\\/");
    // The separator is kept so that a file name can be appended directly: "C:\x\a.dll" gives
    // "C:\x\". A bare file name gives an empty string.
    return cut == NativeString::npos ? NativeString() : path.substr(0, cut + 1);
}

}  // namespace qvj::platform
