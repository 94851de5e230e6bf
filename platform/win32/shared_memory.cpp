#include "shared_memory.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <initializer_list>
#include <memory>
#include <string_view>

namespace qvj::platform {
namespace {

// Texts and names built by appending: GCC 12 at -O3 reads chains of `+` on
// strings as overlapping copies (-Wrestrict) in the 32-bit build.
template <class Char>
std::basic_string<Char> join(std::initializer_list<std::basic_string_view<Char>> parts) {
    std::basic_string<Char> out;
    for (const auto part : parts) out.append(part.data(), part.size());
    return out;
}

std::wstring widen(std::string_view text) {
    return std::wstring(text.begin(), text.end());  // names are ASCII
}

std::string narrow(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) out += static_cast<char>(c < 0x80 ? c : '?');
    return out;
}

std::string systemReason(DWORD error) { return join<char>({"system error ", std::to_string(error)}); }

// The user of this process: its SID, as text for names and security descriptors.
struct User {
    std::wstring sidText;
    std::unique_ptr<void, decltype(&LocalFree)> descriptor{nullptr, &LocalFree};
    SECURITY_ATTRIBUTES attributes{};

    bool load() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        DWORD needed = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
        std::unique_ptr<BYTE[]> buffer(new BYTE[needed > 0 ? needed : 1]);
        LPWSTR text = nullptr;
        const bool ok = needed > 0 && GetTokenInformation(token, TokenUser, buffer.get(), needed, &needed) &&
                        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text);
        CloseHandle(token);
        if (!ok) return false;
        sidText = text;
        LocalFree(text);
        // Owned by the user, and only the user may open it.
        const std::wstring sddl = join<wchar_t>({L"O:", sidText, L"D:P(A;;GA;;;", sidText, L")"});
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            return false;
        descriptor.reset(sd);
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = sd;
        attributes.bInheritHandle = FALSE;
        return true;
    }
};

// Whether an object that already existed is owned by `sidText`.
bool ownedBy(HANDLE object, const std::wstring& sidText) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &sd) != ERROR_SUCCESS)
        return false;
    LPWSTR text = nullptr;
    const bool same = owner != nullptr && ConvertSidToStringSidW(owner, &text) && sidText == text;
    if (text) LocalFree(text);
    LocalFree(sd);
    return same;
}

}  // namespace

bool SharedSegment::namesOutliveProcesses() { return false; }

bool SharedSegment::openedHere() const { return GetCurrentProcessId() == openerPid_; }

SharedSegment::~SharedSegment() { close(); }

void SharedSegment::close() {
    for (auto& p : presence_) {
        if (p) CloseHandle(p);
        p = nullptr;
    }
    if (base_) UnmapViewOfFile(base_);
    if (mapping_) CloseHandle(mapping_);
    if (mutex_) {
        if (inSetup_) ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
    base_ = data_ = nullptr;
    mapping_ = mutex_ = nullptr;
    mapped_ = size_ = 0;
    inSetup_ = false;
}

bool SharedSegment::open(std::string_view name, std::size_t size, bool& fresh, std::string& error) {
    close();
    User user;
    if (!user.load()) {
        error = join<char>({"cannot read this user's identity: ", systemReason(GetLastError())});
        return false;
    }
    // Local: the session's namespace; the SID keeps users of one session apart.
    prefix_ = join<wchar_t>({L"Local\\QVSIM.", user.sidText, L".", widen(name)});
    systemName_ = narrow(prefix_);
    openerPid_ = GetCurrentProcessId();

    mutex_ = CreateMutexW(&user.attributes, FALSE, join<wchar_t>({prefix_, L".lock"}).c_str());
    if (mutex_ == nullptr) {
        error = join<char>({systemName_, ".lock: ", systemReason(GetLastError())});
        return false;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS && !ownedBy(mutex_, user.sidText)) {
        error = join<char>({systemName_, ".lock belongs to another user"});
        close();
        return false;
    }
    // The mutex guards setup as well as the contents; a holder that died
    // mid-step is repaired by the caller at its first lock().
    const DWORD waited = WaitForSingleObject(mutex_, 10000);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        error = join<char>({systemName_, ".lock: not released within 10 s"});
        close();
        return false;
    }
    inSetup_ = true;
    abandonedAtOpen_ = waited == WAIT_ABANDONED;

    const auto total = static_cast<unsigned long long>(size);
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, &user.attributes, PAGE_READWRITE,
                                  static_cast<DWORD>(total >> 32), static_cast<DWORD>(total & 0xFFFFFFFFu),
                                  prefix_.c_str());
    if (mapping_ == nullptr) {
        error = join<char>({systemName_, ": ", systemReason(GetLastError())});
        close();
        return false;
    }
    // A mapping goes with the last handle to it, so one that exists is in use.
    fresh = GetLastError() != ERROR_ALREADY_EXISTS;
    if (!fresh && !ownedBy(mapping_, user.sidText)) {
        error = join<char>({systemName_, " belongs to another user"});
        close();
        return false;
    }
    base_ = static_cast<std::byte*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    MEMORY_BASIC_INFORMATION info{};
    if (base_ == nullptr || VirtualQuery(base_, &info, sizeof info) == 0) {
        error = join<char>({systemName_, ": cannot map it: ", systemReason(GetLastError())});
        close();
        return false;
    }
    mapped_ = info.RegionSize;
    data_ = base_;
    size_ = fresh ? size : mapped_;
    return true;
}

void SharedSegment::endSetup() {
    if (mutex_ && inSetup_) ReleaseMutex(mutex_);
    inSetup_ = false;
}

SharedSegment::Lock SharedSegment::lock(uint32_t timeoutMs) {
    if (mutex_ == nullptr) return Lock::Failed;
    const DWORD waited = WaitForSingleObject(mutex_, timeoutMs);
    if (waited == WAIT_ABANDONED || (waited == WAIT_OBJECT_0 && abandonedAtOpen_)) {
        abandonedAtOpen_ = false;
        return Lock::Abandoned;
    }
    return waited == WAIT_OBJECT_0 ? Lock::Taken : Lock::Failed;
}

void SharedSegment::unlock() {
    if (mutex_) ReleaseMutex(mutex_);
}

std::wstring SharedSegment::presenceName(uint32_t slot) const {
    return join<wchar_t>({prefix_, L".p", std::to_wstring(slot)});
}

bool SharedSegment::markPresent(uint32_t slot) {
    if (slot >= kMaxPresence || presence_[slot]) return false;
    User user;
    if (!user.load()) return false;
    HANDLE h = CreateEventW(&user.attributes, TRUE, FALSE, presenceName(slot).c_str());
    if (h == nullptr) return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {  // still held by a process on its way out
        CloseHandle(h);
        return false;
    }
    presence_[slot] = h;
    return true;
}

void SharedSegment::clearPresent(uint32_t slot) {
    if (slot >= kMaxPresence || !presence_[slot]) return;
    CloseHandle(presence_[slot]);
    presence_[slot] = nullptr;
}

bool SharedSegment::present(uint32_t slot) const {
    if (slot >= kMaxPresence) return false;
    // The event exists while its process holds it; the system closes it at exit.
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, presenceName(slot).c_str());
    if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    CloseHandle(h);
    return true;
}

void SharedSegment::leave(uint32_t slot, bool keepMapped) {
    if (!openedHere()) return;
    clearPresent(slot);
    if (keepMapped) {
        mapping_ = nullptr;  // the mapping and its handles go with the process
        base_ = data_ = nullptr;
        mutex_ = nullptr;
    } else {
        close();
    }
}

// The mutex lives outside the mapping and a mapping cannot be cut short
// under its views: neither can be damaged through the shared bytes.
std::string SharedSegment::damage() const { return {}; }

}  // namespace qvj::platform
