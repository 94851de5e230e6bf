// Memory shared by the processes of one user under one name, with what a
// simulation shared between processes needs from the system: a lock that
// survives the death of its holder, and a mark of each process's presence
// that vanishes with the process. Used by the simulated adapter only, so it is
// a library of its own (qvj_shared_memory).
//
//   POSIX: a shm_open object named with the uid, created O_EXCL with mode 0600
//   and refused when another user owns it or others may read it; a robust
//   process-shared mutex at its start (EOWNERDEAD after a holder died); open
//   file description locks on bytes of the object for the setup guard and the
//   presence marks, which the kernel drops with the process.
//   Windows: a file mapping and a named mutex (WAIT_ABANDONED after a holder
//   died) named with the user's SID, both with a DACL for that user alone and
//   refused when another owns them; a named event per present process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvj::platform {

class SharedSegment {
public:
    enum class Lock { Taken, Abandoned, Failed, Damaged };
    static constexpr uint32_t kMaxPresence = 64;

    SharedSegment() = default;
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;
    // Unmaps and closes; the presence mark goes with it.
    ~SharedSegment();

    // Opens the segment `name` (letters, digits, '-' and '.'; the user's
    // identity is added) or creates it with `size` zero bytes, and returns with
    // the setup guard held: no other process opens, rebuilds or removes it
    // until endSetup(). `fresh`: the caller must lay out its contents, as it is
    // new or was left behind by processes that are all gone. On failure
    // `error` names the object and the reason.
    [[nodiscard]] bool open(std::string_view name, std::size_t size, bool& fresh, std::string& error);
    void endSetup();

    std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }
    // The system's name of the segment, for messages.
    const std::string& systemName() const { return systemName_; }
    // The process that opened it.
    uint32_t processId() const { return openerPid_; }
    // False in a child that inherited the segment by fork(): it holds no part in it.
    bool openedHere() const;

    // The lock over the contents, across processes; Abandoned when its last
    // holder died holding it (the caller repairs what it left half done).
    // Failed after `timeoutMs`. Damaged, from then on, when the segment was
    // cut short or the lock's bytes were overwritten (damage() says which):
    // nothing of it is touched any more.
    [[nodiscard]] Lock lock(uint32_t timeoutMs);
    void unlock();
    // Why the segment can no longer be used; empty while it can.
    std::string damage() const;

    // This process's presence in `slot`, held until cleared or the process ends.
    [[nodiscard]] bool markPresent(uint32_t slot);
    void clearPresent(uint32_t slot);
    // Whether another process holds `slot`.
    bool present(uint32_t slot) const;

    // This process leaves: its mark goes, and the last process to leave
    // removes the name where names outlive processes. With `keepMapped` the
    // memory stays mapped (threads of an ending process may still read it).
    // Nothing in a child that inherited the segment by fork().
    void leave(uint32_t slot, bool keepMapped);

    // Whether the name stays when every process using it ends without leaving
    // (POSIX), so a process should leave at exit; on Windows it goes by itself.
    static bool namesOutliveProcesses();

private:
    void close();
#if defined(_WIN32)
    std::wstring presenceName(uint32_t slot) const;
#endif

    std::byte* base_ = nullptr;  // the whole mapping: the lock, then data_
    std::size_t mapped_ = 0;
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    std::string systemName_;
    uint32_t openerPid_ = 0;
#if defined(_WIN32)
    void* mapping_ = nullptr;
    void* mutex_ = nullptr;
    void* presence_[kMaxPresence] = {};
    std::wstring prefix_;
    bool abandonedAtOpen_ = false;
    bool inSetup_ = false;
#else
    int fd_ = -1;
    bool abandoned_ = false;
    bool inSetup_ = false;
    int guardSlot_ = -1;  // the SIGBUS guard's record of this mapping
    std::string damage_;
    bool lockIntact();
    bool sizeIntact();
#endif
};

}  // namespace qvj::platform
