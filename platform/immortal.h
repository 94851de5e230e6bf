#pragma once

namespace qvj::platform {

// Holds a process-wide object that is never destroyed: a thread still running
// during process exit (a log writer finishing, a worker copying caller memory)
// may reach it after static destruction has begun.
template <typename T>
union Immortal {
    T value;
    Immortal() : value() {}
    ~Immortal() {}
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
};

}  // namespace qvj::platform
