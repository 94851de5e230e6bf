/*
 * Picks a user-interface language and hands it to the platform layer. selectUiLanguage drives the
 * rest: it searches the command-line tail first and reads the registry only when the tail names no
 * language. If neither gives one, the thread's language is not touched and the caller gets
 * nullopt.
 */
#include "ui_language.h"

#include <string>

#include "tool_io.h"

namespace qvj::tool {
namespace {

// Folds ASCII letters only; any other character must match exactly.
char16_t lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Joins two bytes, low byte first, so the byte buffer needs no char16_t alignment. The index
// counts characters, not bytes.
char16_t charAt(const unsigned char* buffer, size_t index) {
    return static_cast<char16_t>(buffer[2 * index] | (buffer[2 * index + 1] << 8));
}

}  // namespace

std::optional<uint16_t> languageFromTail(std::u16string_view tail) {
    if (tail.find(u"--language=en") != std::u16string_view::npos) return kLanguageEnglish;
    if (tail.find(u"--language=zh") != std::u16string_view::npos) return kLanguageChinese;
    return std::nullopt;
}

std::optional<uint16_t> languageFromEtasValue(uint32_t type, const unsigned char* buffer,
                                              uint32_t size) {
    // A size below 2 would make size / 2 - 1 wrap around, and one above kEtasValueBytes would read
    // past the buffer.
    if (type != platform::kTypeString || size < 2 || size > kEtasValueBytes) return std::nullopt;
    // The last whole character must be the terminator: "German" takes 14 bytes, so index 6 has to
    // be zero.
    if (charAt(buffer, size / 2 - 1) != u'\0') return std::nullopt;
    std::u16string name;
    for (size_t i = 0; i < size / 2 && charAt(buffer, i) != u'\0'; ++i)
        name.push_back(charAt(buffer, i));
    if (equalsIgnoringCase(name, u"Chinese")) return kLanguageChinese;
    for (std::u16string_view english : {u"English", u"German", u"French", u"Japanese"})
        if (equalsIgnoringCase(name, english)) return kLanguageEnglish;
    return std::nullopt;
}

std::optional<uint16_t> etasLanguage() {
    using platform::RegistryRoot;
    using platform::RegistryView;
    const std::pair<RegistryRoot, RegistryView> places[] = {
        {RegistryRoot::CurrentUser, RegistryView::Bits64},
        {RegistryRoot::CurrentUser, RegistryView::Bits32},
        {RegistryRoot::LocalMachine, RegistryView::Bits64},
        {RegistryRoot::LocalMachine, RegistryView::Bits32},
    };
    for (const auto& [root, view] : places) {
        unsigned char buffer[kEtasValueBytes] = {};
        uint32_t type = 0;
        uint32_t size = 0;
        if (platform::queryRegistryValue(root, view, kEtasKeyPath, kEtasLanguageValue, buffer,
                                         sizeof buffer, type, size) != platform::StoreResult::Ok)
            continue;
        // A value that names no known language does not end the search; the next place is tried.
        if (auto language = languageFromEtasValue(type, buffer, size)) return language;
    }
    return std::nullopt;
}

std::optional<uint16_t> selectUiLanguage(std::u16string_view tail) {
    std::optional<uint16_t> language = languageFromTail(tail);
    if (!language) language = etasLanguage();
    if (language) platform::setThreadUiLanguage(*language);
    return language;
}

}  // namespace qvj::tool
