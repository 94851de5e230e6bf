// HKEY_CURRENT_USER through the 64-bit view in every build.
#include <windows.h>

#include "platform.h"

namespace qvj::platform {
namespace {

HKEY asKey(void* k) { return static_cast<HKEY>(k); }

// Missing and MoreData stay apart from Error so that a caller can fall back to a default or retry
// with a larger buffer.
StoreResult fromError(LSTATUS status) {
    switch (status) {
        case ERROR_SUCCESS: return StoreResult::Ok;
        case ERROR_FILE_NOT_FOUND: return StoreResult::Missing;
        case ERROR_MORE_DATA: return StoreResult::MoreData;
        default: return StoreResult::Error;
    }
}

}  // namespace

// The source gives up its handle, so exactly one object closes it.
SettingsKey::SettingsKey(SettingsKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }

SettingsKey& SettingsKey::operator=(SettingsKey&& other) noexcept {
    // Without this check, assigning an object to itself would close the key and lose it.
    if (this != &other) {
        close();
        key_ = other.key_;
        other.key_ = nullptr;
    }
    return *this;
}

SettingsKey::~SettingsKey() { close(); }

void SettingsKey::close() {
    if (key_ != nullptr) RegCloseKey(asKey(key_));
    // Cleared so that a second close, or the destructor after it, does nothing.
    key_ = nullptr;
}

StoreResult SettingsKey::openForQuery(std::string_view path, SettingsKey& out) {
    // Closed before the attempt: after a failure, out is empty and no longer refers to its former
    // key.
    out.close();
    HKEY key = nullptr;
    const std::wstring wide = toNative(path);
    const LSTATUS s = RegOpenKeyExW(HKEY_CURRENT_USER, wide.c_str(), 0,
                                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    if (s != ERROR_SUCCESS) return s == ERROR_FILE_NOT_FOUND ? StoreResult::Missing : StoreResult::Error;
    out.key_ = key;
    return StoreResult::Ok;
}

StoreResult SettingsKey::createForWrite(std::string_view path, SettingsKey& out) {
    out.close();
    HKEY key = nullptr;
    const std::wstring wide = toNative(path);
    // Opens the key if it exists, and otherwise creates it along with absent parents. Query access
    // lets the same handle read back values.
    const LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    if (s != ERROR_SUCCESS) return StoreResult::Error;
    out.key_ = key;
    return StoreResult::Ok;
}

StoreResult SettingsKey::query(const char* name, void* buffer, uint32_t capacity, uint32_t& type,
                               uint32_t& size) const {
    // Both outputs are set even when no key is open.
    type = 0;
    size = 0;
    if (key_ == nullptr) return StoreResult::Error;
    DWORD t = 0;
    // In: the buffer's capacity in bytes. Out: the size of the data, which on MoreData is the size
    // needed. With 4 bytes offered for a 10-byte value, size becomes 10.
    DWORD n = capacity;
    // The ANSI call converts string values to the process's code page, so size counts those bytes
    // and not the stored UTF-16.
    const LSTATUS s = RegQueryValueExA(asKey(key_), name, nullptr, &t, static_cast<BYTE*>(buffer), &n);
    type = t;
    size = n;
    return fromError(s);
}

StoreResult SettingsKey::setValue(const char* name, uint32_t type, const void* data, uint32_t size) {
    if (key_ == nullptr) return StoreResult::Error;
    // The size is in bytes; for string types it has to include the terminating NUL.
    return fromError(RegSetValueExA(asKey(key_), name, 0, type, static_cast<const BYTE*>(data), size));
}

StoreResult SettingsKey::deleteValue(const char* name) {
    if (key_ == nullptr) return StoreResult::Error;
    return fromError(RegDeleteValueA(asKey(key_), name));
}

// Works in two steps, so a failure in the second leaves the key in place but already emptied. A
// path that doesn't exist gives Missing.
StoreResult deleteSettingsTree(std::string_view path) {
    const std::wstring wide = toNative(path);
    HKEY key = nullptr;
    LSTATUS s = RegOpenKeyExW(HKEY_CURRENT_USER, wide.c_str(), 0,
                              DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
    if (s != ERROR_SUCCESS) return fromError(s);
    // With no subkey named, this deletes everything below the key but not the key itself.
    s = RegDeleteTreeW(key, nullptr);
    RegCloseKey(key);
    if (s != ERROR_SUCCESS) return fromError(s);
    return fromError(RegDeleteKeyExW(HKEY_CURRENT_USER, wide.c_str(), KEY_WOW64_64KEY, 0));
}

}  // namespace qvj::platform
