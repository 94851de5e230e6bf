/*
 * Lists, copies and deletes provider registrations, which are subkeys of one HKEY_LOCAL_MACHINE
 * key that exists separately in the 64-bit and 32-bit registry views. The bits argument picks the
 * view, and each open, create or delete must pass the matching flag or it would act on the view of
 * the running build. Listing skips what it cannot read, whereas copying and deleting report a
 * failure as text. KeyHandle closes the keys on every return path.
 */
#include "provider_registry.h"

#include <windows.h>

#include <utility>
#include <vector>

#include "process_text.h"
#include "registry_key.h"

namespace qvj::platform {
namespace {

// A REG_SZ value, empty when it is absent, of another type or too long to be a path.
std::wstring textValue(HKEY key, const wchar_t* name) {
    // Room for 1040 characters; a longer value makes the call fail and so reads as empty.
    std::wstring buffer(MAX_PATH * 4, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer.data(), &size) != ERROR_SUCCESS)
        return {};
    // Cuts the buffer to the text before the first NUL; otherwise the result would keep its full
    // 1040 characters.
    buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
    return buffer;
}

std::string utf8(const std::wstring& text) { return toUtf8(text).value_or(std::string()); }

void listView(REGSAM view, int bits, std::vector<RegisteredProvider>& out) {
    KeyHandle root;
    // A root that cannot be opened adds nothing: having no providers in a view is not an error.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\PassThruSupport.04.04", 0,
                      KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | view, root.out()) != ERROR_SUCCESS)
        return;
    for (DWORD index = 0;; ++index) {
        wchar_t subkey[256];  // the longest key name the registry allows, and its NUL
        // Set anew on each pass, because the call replaces it with the length of the name it
        // found.
        DWORD length = 256;
        const LSTATUS s = RegEnumKeyExW(root.get(), index, subkey, &length, nullptr, nullptr, nullptr, nullptr);
        if (s == ERROR_NO_MORE_ITEMS) break;
        if (s != ERROR_SUCCESS) continue;
        KeyHandle entry;
        if (RegOpenKeyExW(root.get(), subkey, 0, KEY_QUERY_VALUE | view, entry.out()) != ERROR_SUCCESS) continue;
        RegisteredProvider p;
        // The same key name may turn up in both views, so bits is needed to tell the entries
        // apart.
        p.bits = bits;
        p.key = utf8(subkey);
        p.name = utf8(textValue(entry.get(), L"Name"));
        p.vendor = utf8(textValue(entry.get(), L"Vendor"));
        p.library = textValue(entry.get(), L"FunctionLibrary");
        p.bridgedLibrary = textValue(entry.get(), L"BridgedFunctionLibrary");
        out.push_back(std::move(p));
    }
}

REGSAM viewOf(int bits) { return bits == 64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }

std::wstring pathOf(const std::string& key) { return L"SOFTWARE\\PassThruSupport.04.04\\" + toNative(key); }

std::string failure(const char* what, const std::string& key, int bits, LSTATUS status) {
    std::string text = std::string(what) + " HKLM\\SOFTWARE\\PassThruSupport.04.04\\" + key + " (" +
                       std::to_string(bits) + "-bit view): " + systemMessage(DWORD(status));
    if (status == ERROR_ACCESS_DENIED) text += " (run it as administrator)";
    return text;
}

}  // namespace

// Copies the values but no subkeys. Values already in the target stay unless the source or texts
// has the same name, and a failure midway leaves those written so far.
bool copyRegistration(int fromBits, const std::string& fromKey, int toBits, const std::string& toKey,
                      const std::vector<std::pair<std::string, NativeString>>& texts, std::string& error) {
    KeyHandle from, to;
    LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, pathOf(fromKey).c_str(), 0, KEY_QUERY_VALUE | viewOf(fromBits),
                              from.out());
    if (s != ERROR_SUCCESS) {
        error = failure("cannot read", fromKey, fromBits, s);
        return false;
    }
    s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, pathOf(toKey).c_str(), 0, nullptr, 0, KEY_SET_VALUE | viewOf(toBits),
                        nullptr, to.out(), nullptr);
    if (s != ERROR_SUCCESS) {
        error = failure("cannot write", toKey, toBits, s);
        return false;
    }
    for (DWORD index = 0;; ++index) {
        // The longest value name the registry allows, 16383 characters, and its NUL.
        wchar_t name[16384];
        DWORD nameLength = 16384, type = 0, size = 0;
        // First pass with no data buffer: it only learns the size of the data.
        s = RegEnumValueW(from.get(), index, name, &nameLength, nullptr, &type, nullptr, &size);
        if (s == ERROR_NO_MORE_ITEMS) break;
        if (s != ERROR_SUCCESS) continue;
        // The spare bytes keep the buffer from being empty for a value without data; size still
        // holds the true length, so they are not written to the target.
        std::vector<BYTE> data(size + 2);
        // The first call overwrote it with the name's length, which leaves no room for the NUL.
        nameLength = 16384;
        if (RegEnumValueW(from.get(), index, name, &nameLength, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
            continue;
        s = RegSetValueExW(to.get(), name, 0, type, data.data(), size);
        if (s != ERROR_SUCCESS) {
            error = failure("cannot write", toKey, toBits, s);
            return false;
        }
    }
    // Written after the copy, so these texts replace copied values of the same name.
    for (const auto& [name, text] : texts) {
        // The size is in bytes and includes the NUL: 8 characters give (8 + 1) * 2 = 18.
        s = RegSetValueExW(to.get(), toNative(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           DWORD((text.size() + 1) * sizeof(wchar_t)));
        if (s != ERROR_SUCCESS) {
            error = failure("cannot write", toKey, toBits, s);
            return false;
        }
    }
    return true;
}

bool deleteRegistration(int bits, const std::string& key, std::string& error) {
    // This call removes only a key without subkeys; one that has any is reported as a failure.
    const LSTATUS s = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, pathOf(key).c_str(), viewOf(bits), 0);
    if (s == ERROR_SUCCESS) return true;
    error = failure("cannot remove", key, bits, s);
    return false;
}

std::optional<std::vector<RegisteredProvider>> registeredProviders() {
    std::vector<RegisteredProvider> out;
#if !defined(_WIN64)
    // 32-bit Windows has one view, the one 32-bit applications see.
    BOOL wow64 = FALSE;
    // If the question itself fails, the single view is used as well.
    if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) {
        listView(0, 32, out);
        return out;
    }
#endif
    // Both views are read whatever the build, 64-bit entries first.
    listView(KEY_WOW64_64KEY, 64, out);
    listView(KEY_WOW64_32KEY, 32, out);
    return out;
}

}  // namespace qvj::platform
