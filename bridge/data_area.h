// Writing and reading a slot's data area: plain values and messages in the
// wire's form, never past the area's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "j2534/j2534.h"
#include "wire.h"

namespace qvj::bridge {

class DataWriter {
public:
    DataWriter(std::byte* area, size_t room) : area_(area), room_(room) {}

    size_t used() const { return used_; }
    size_t left() const { return room_ - used_; }

    [[nodiscard]] bool put(const void* bytes, size_t size) {
        if (size > left()) return false;
        std::memcpy(area_ + used_, bytes, size);
        used_ += size;
        return true;
    }
    template <typename T>
    [[nodiscard]] bool putValue(const T& value) {
        return put(&value, sizeof value);
    }
    // A message of this process.
    [[nodiscard]] bool putMessage(const j2534::PASSTHRU_MSG& m);

    enum class Copy { Done, NoRoom, Unreadable };
    // A message in a caller's memory, read guarded.
    [[nodiscard]] Copy putCallerMessage(const void* message);

private:
    std::byte* area_;
    size_t room_;
    size_t used_ = 0;
};

class DataReader {
public:
    DataReader(const std::byte* area, size_t size) : area_(area), size_(size) {}

    size_t left() const { return size_ - used_; }

    [[nodiscard]] bool get(void* bytes, size_t size) {
        if (size > left()) return false;
        std::memcpy(bytes, area_ + used_, size);
        used_ += size;
        return true;
    }
    template <typename T>
    [[nodiscard]] bool getValue(T& value) {
        return get(&value, sizeof value);
    }
    // The next message into a record of this process (the data past
    // DataSize zeroed); false when the area holds no whole message.
    [[nodiscard]] bool getMessage(j2534::PASSTHRU_MSG& m);
    // The next message where it lies: its head and the bytes it carries.
    [[nodiscard]] bool nextMessage(const wire::MessageHead*& head, const std::byte*& data, uint32_t& carried);

private:
    const std::byte* area_;
    size_t size_;
    size_t used_ = 0;
};

}  // namespace qvj::bridge
