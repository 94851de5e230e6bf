#pragma once

namespace qvj::diagnostic {

// Holds a process-wide object that is never destroyed: a writer thread still
// finishing, or a sink released late during process exit, may reach it after
// static destruction has begun.
template <typename T>
union Immortal {
    T value;
    Immortal() : value() {}
    ~Immortal() {}
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
};

}  // namespace qvj::diagnostic
