// The dialog's language: a command-line switch, else the ETAS software's
// language setting, else the system's choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvj::tool {

inline constexpr uint16_t kLanguageEnglish = 1033;  // English (United States)
inline constexpr uint16_t kLanguageChinese = 2052;  // Chinese (Simplified, PRC)

inline constexpr const char* kEtasKeyPath = "Software\\ETAS\\General";
inline constexpr const char* kEtasLanguageValue = "Language";
inline constexpr uint32_t kEtasValueBytes = 128;

// "--language=en" or "--language=zh" anywhere in the tail; English wins.
std::optional<uint16_t> languageFromTail(std::u16string_view tail);

// The language a "Language" value names. `buffer` holds the zero-filled
// kEtasValueBytes read, `size` the stored size.
std::optional<uint16_t> languageFromEtasValue(uint32_t type, const unsigned char* buffer,
                                              uint32_t size);

// The first "Language" value that names a known language, trying the current
// user and then the machine, each through the 64-bit and then the 32-bit view.
std::optional<uint16_t> etasLanguage();

// Makes the chosen language the thread's user-interface language and returns
// it; nullopt leaves the system's choice.
std::optional<uint16_t> selectUiLanguage(std::u16string_view tail);

}  // namespace qvj::tool
