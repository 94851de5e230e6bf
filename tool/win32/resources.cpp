/*
 * Loads strings and dialog templates from a module in the language resourceLanguage reports. Both
 * loaders go through findResource, so each resource falls back to English on its own when a
 * translation is absent.
 */
#include "resources.h"

#include "tool_io.h"
#include "ui_language.h"

namespace qvj::tool {
namespace {

// The resource of the language, falling back to English as Windows would.
HRSRC findResource(HINSTANCE module, LPCWSTR type, LPCWSTR name) {
    HRSRC found = FindResourceExW(module, type, name, resourceLanguage());
    if (found == nullptr) found = FindResourceExW(module, type, name, kLanguageEnglish);
    return found;
}

}  // namespace

LANGID resourceLanguage() {
    if (const auto chosen = platform::chosenThreadUiLanguage()) return *chosen;
    const LANGID system = GetThreadUILanguage();
    // Only these two Chinese variants map to the Chinese resources; a Traditional Chinese system
    // gets English.
    if (PRIMARYLANGID(system) == LANG_CHINESE && (SUBLANGID(system) == SUBLANG_CHINESE_SIMPLIFIED ||
                                                  SUBLANGID(system) == SUBLANG_CHINESE_SINGAPORE))
        return kLanguageChinese;
    return kLanguageEnglish;
}

std::u16string loadResourceString(HINSTANCE module, int id) {
    // Strings live in blocks of 16, each a length followed by its characters.
    HRSRC block = findResource(module, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1));
    if (block == nullptr) return {};
    HGLOBAL loaded = LoadResource(module, block);
    const auto* p = static_cast<const WCHAR*>(LockResource(loaded));
    if (p == nullptr) return {};
    const DWORD bytes = SizeofResource(module, block);
    const WCHAR* end = p + bytes / sizeof(WCHAR);
    // String 37 is in block 37 / 16 + 1 = 3, after five entries to skip. An absent string has
    // length 0, so skipping it moves one character.
    for (int i = 0; i < id % 16; ++i) {
        if (p >= end) return {};
        p += 1 + *p;
    }
    if (p >= end) return {};
    const size_t length = *p;
    // Rejects a length that would run past the block's end.
    if (p + 1 + length > end) return {};
    std::u16string text(reinterpret_cast<const char16_t*>(p + 1), length);
    if (text.size() > 511) text.resize(511);  // what a 512-character buffer holds
    return text;
}

const DLGTEMPLATE* loadDialogTemplate(HINSTANCE module, int id) {
    HRSRC found = findResource(module, RT_DIALOG, MAKEINTRESOURCEW(id));
    if (found == nullptr) return nullptr;
    // The pointer refers to the loaded module's memory: it stays valid while the module is loaded
    // and is not freed.
    return static_cast<const DLGTEMPLATE*>(LockResource(LoadResource(module, found)));
}

}  // namespace qvj::tool
