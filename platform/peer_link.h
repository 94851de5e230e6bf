// A helper process that serves this one over memory both map: the bitness
// bridge's host. The starting side creates the memory and starts the program;
// the started side attaches from the command line it was given.
//
// Each side waits on numbered signals the other sets (a wait takes the signal,
// as an auto-reset event does), and every wait ends at once when the other
// side is gone: its process ended or was killed, or it let go of the link.
//
//   POSIX: a memfd and a pipe handed to the child as descriptors; signals are
//   words in the memory with futex waits; the starting side learns of the
//   child's end from waitpid (a wait looks every 100 ms), the child of its
//   parent's from the pipe's end. No thread of its own on either side.
//   Windows: a named file mapping (its name on the command line) and events
//   duplicated into the child before it runs, with each side's process handle,
//   so waits include the other process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"

namespace qvj::platform {

class PeerLink {
public:
    enum class Wait { Signalled, TimedOut, PeerGone };
    static constexpr uint32_t kForever = 0xFFFFFFFF;
    static constexpr uint32_t kMaxSignals = 160;

    PeerLink();
    ~PeerLink();  // close(0)
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // Starting side: `bytes` of zeroed shared memory and `signals` signals...
    [[nodiscard]] bool create(size_t bytes, uint32_t signals, std::string& error);
    // ... then, once the memory holds what the peer reads first, `program`
    // started without a console or window and with nothing of this process
    // inherited but the link. `error` names the program and the reason.
    [[nodiscard]] bool launch(const NativeString& program, std::string& error);
    // Started side: attaches to what `launch` handed over (`arguments` without the program name).
    [[nodiscard]] bool attach(const std::vector<NativeString>& arguments, std::string& error);

    std::byte* memory() const;
    size_t size() const;

    void post(uint32_t signal);
    // Takes the signal when it is set, without waiting.
    [[nodiscard]] bool take(uint32_t signal);
    [[nodiscard]] Wait wait(uint32_t signal, uint32_t timeoutMs = kForever);
    bool peerGone() const;

    // Started side: returns once the starting side is gone.
    void waitUntilPeerGone();
    // Starting side: the started process, and once it is gone how it ended
    // ("exit code 3", "killed by signal 9 (Killed)").
    uint32_t peerProcessId() const;
    std::string peerEnd() const;
    // CPU time the started process has used so far, in seconds; -1 when unknown.
    double peerCpuSeconds() const;

    // Lets go of the link: the peer sees this side gone. The starting side
    // then waits up to `waitMs` for the started process to end.
    void close(uint32_t waitMs);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qvj::platform
