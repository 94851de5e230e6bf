/*
 * Uses named Windows mutexes in two ways. SystemClaim treats the mere existence of a name as the
 * claim: it creates the mutex unowned, waits for nothing, and keeps the handle open for as long as
 * the claim lasts. SystemLock waits for ownership and gives it back in its destructor. For a
 * claim, prepare stores the wide name and take creates the mutex; claim runs both in that order.
 */
#include <windows.h>
#include <sddl.h>

#include <utility>

#include "lock_files.h"
#include "platform.h"

namespace qvj::platform {

SystemClaim::SystemClaim(SystemClaim&& other) noexcept
    : handle_(other.handle_), pending_(std::move(other.pending_)) {
    // Two objects with the same handle would close it twice.
    other.handle_ = nullptr;
}

SystemClaim& SystemClaim::operator=(SystemClaim&& other) noexcept {
    if (this != &other) {
        forget();
        handle_ = other.handle_;
        pending_ = std::move(other.pending_);
        other.handle_ = nullptr;
    }
    return *this;
}

SystemClaim::~SystemClaim() { forget(); }

bool SystemClaim::held() const { return handle_ != nullptr; }

void SystemClaim::forget() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
    pending_.clear();
}

// Creating a mutex touches no file: all of it happens in take.
SystemClaim::Result SystemClaim::prepare(std::string_view name, SystemClaim& out) {
    out.forget();
    out.pending_ = toNative(name);
    return Result::Claimed;
}

SystemClaim::Result SystemClaim::take() {
    if (handle_ != nullptr) return Result::Claimed;
    // Reached when prepare has not run, or when toNative returned nothing for the name.
    if (pending_.empty()) return Result::Failed;
    // A leftover ERROR_ALREADY_EXISTS from an earlier call must not be read as the answer of this
    // one.
    SetLastError(ERROR_SUCCESS);
    HANDLE h = CreateMutexW(nullptr, FALSE, pending_.c_str());
    if (h == nullptr) return Result::Failed;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Keeping this handle would keep the name alive after its real holder has gone. pending_
        // stays, so take can be called again later.
        CloseHandle(h);
        return Result::AlreadyHeld;
    }
    handle_ = h;
    return Result::Claimed;
}

SystemClaim::Result SystemClaim::claim(std::string_view name, SystemClaim& out) {
    const Result prepared = prepare(name, out);
    return prepared == Result::Claimed ? out.take() : prepared;
}

SystemLock::~SystemLock() {
    if (handle_ != nullptr) {
        // Windows lets only the owning thread release a mutex, so the lock has to be destroyed on
        // the thread that acquired it.
        if (owned_) ReleaseMutex(handle_);
        CloseHandle(handle_);
    }
}

bool SystemLock::held() const { return owned_; }

bool SystemLock::acquire(std::string_view name, uint32_t timeoutMs) {
    if (handle_ != nullptr) return false;
    const std::wstring wide = toNative(name);
    HANDLE h = CreateMutexW(nullptr, FALSE, wide.c_str());
    if (h == nullptr) return false;
    const DWORD r = WaitForSingleObject(h, timeoutMs);
    // WAIT_ABANDONED also grants ownership: the previous owner's thread ended without releasing
    // the mutex.
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
        CloseHandle(h);
        return false;
    }
    handle_ = h;
    owned_ = true;
    return true;
}

std::optional<std::string> currentUserSidText() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    std::optional<std::string> result;
    DWORD needed = 0;
    // Called without a buffer just to learn the size; it is expected to fail, so needed is tested
    // instead of the result.
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    if (needed > 0) {
        std::string buffer(needed, '\0');
        if (GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
            // The Sid pointer leads into buffer, which must therefore outlive the conversion to
            // text.
            const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
            char* text = nullptr;
            if (ConvertSidToStringSidA(user->User.Sid, &text)) {
                result = std::string(text);
                LocalFree(text);
            }
        }
    }
    CloseHandle(token);
    return result;
}

std::string lockFileRefusal(std::string_view) { return {}; }

}  // namespace qvj::platform
