/*
 * Gives tools access to standard output, registry values and trees, and the UI language of a
 * thread. The registry functions share one pattern: translate root and view into Windows
 * constants, open or create the key with just the rights needed, do the work, and turn the Windows
 * code into a StoreResult through fromError. The language functions share a per-thread record of
 * the last choice.
 */
#include "tool_io.h"

#include <windows.h>

#include "registry_key.h"

namespace qvj::platform {
namespace {

HKEY rootKey(RegistryRoot root) {
    return root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

REGSAM viewFlag(RegistryView view) {
    // The flag picks the registry view explicitly, so a 32-bit and a 64-bit build reach the same
    // key.
    return view == RegistryView::Bits64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

StoreResult fromError(LSTATUS status) {
    switch (status) {
        case ERROR_SUCCESS:
            return StoreResult::Ok;
        case ERROR_FILE_NOT_FOUND:
            return StoreResult::Missing;
        case ERROR_MORE_DATA:
            return StoreResult::MoreData;
        default:
            return StoreResult::Error;
    }
}

}  // namespace

bool writeStandardOutput(std::string_view bytes) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    const uint64_t size = bytes.size();  // wider than a DWORD in the 64-bit build only
    // WriteFile takes a 32-bit count; the cast below would cut a larger size down.
    if (size > 0xFFFFFFFFull) return false;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // A short write counts as failure; the rest is not retried.
    return ok && written == bytes.size();
}

StoreResult queryRegistryValue(RegistryRoot root, RegistryView view, std::string_view keyPath,
                               std::string_view valueName, void* buffer, uint32_t capacity,
                               uint32_t& type, uint32_t& size) {
    type = 0;
    size = 0;
    KeyHandle key;
    const LSTATUS opened = RegOpenKeyExW(rootKey(root), toNative(keyPath).c_str(), 0,
                                         KEY_QUERY_VALUE | viewFlag(view), key.out());
    if (opened != ERROR_SUCCESS) return fromError(opened);
    DWORD t = 0;
    // Goes in as the buffer's capacity and comes back as the value's size. With 80 bytes of room
    // and a 200-byte value the result is MoreData and size is 200, so the caller knows how much to
    // provide.
    DWORD n = capacity;
    const LSTATUS s = RegQueryValueExW(key.get(), toNative(valueName).c_str(), nullptr, &t,
                                       static_cast<BYTE*>(buffer), &n);
    type = t;
    size = n;
    return fromError(s);
}

StoreResult writeRegistryValue(RegistryRoot root, RegistryView view, std::string_view keyPath,
                               std::string_view valueName, uint32_t type, const void* data,
                               uint32_t size) {
    KeyHandle key;
    const LSTATUS created = RegCreateKeyExW(rootKey(root), toNative(keyPath).c_str(), 0, nullptr,
                                            REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | viewFlag(view),
                                            nullptr, key.out(), nullptr);
    // A failed create is Error whatever its code, without the finer results of fromError.
    if (created != ERROR_SUCCESS) return StoreResult::Error;
    return fromError(RegSetValueExW(key.get(), toNative(valueName).c_str(), 0, type,
                                    static_cast<const BYTE*>(data), size));
}

StoreResult deleteRegistryTree(RegistryRoot root, RegistryView view, std::string_view keyPath) {
    const std::wstring path = toNative(keyPath);
    {
        // The inner block ends this handle's life before the key itself is deleted below.
        KeyHandle key;
        const LSTATUS opened = RegOpenKeyExW(
            rootKey(root), path.c_str(), 0,
            DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | viewFlag(view),
            key.out());
        if (opened != ERROR_SUCCESS) return fromError(opened);
        // With a null subkey this removes the values and subkeys but leaves the opened key itself.
        // The steps are not one transaction: a failure can leave the tree partly deleted.
        const LSTATUS s = RegDeleteTreeW(key.get(), nullptr);
        if (s != ERROR_SUCCESS) return fromError(s);
    }
    // RegDeleteKeyExW refuses a key that has subkeys, so the tree must be emptied first. It opens
    // by path again and needs the same view flag, or it would look in the other view.
    return fromError(RegDeleteKeyExW(rootKey(root), path.c_str(), viewFlag(view), 0));
}

namespace {
// Kept apart from the value so that a chosen language of 0 differs from no choice. Both are per
// thread: a new thread starts with no choice.
thread_local bool uiLanguageChosen = false;
thread_local uint16_t uiLanguage = 0;
}  // namespace

void setThreadUiLanguage(uint16_t languageId) {
    SetThreadUILanguage(languageId);
    uiLanguage = languageId;
    uiLanguageChosen = true;
}

std::optional<uint16_t> chosenThreadUiLanguage() {
    if (!uiLanguageChosen) return std::nullopt;
    return uiLanguage;
}

}  // namespace qvj::platform
