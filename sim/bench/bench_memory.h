// The memory a bench's state lives in: the process's own for a bench of one
// process, or a segment shared by every process of a shared bench, with its
// lock and the marks of the processes present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qvj::platform {
class SharedSegment;
}

namespace qvsim {

class BenchMemory {
  public:
    enum class Lock { Taken, Abandoned, Failed, Damaged };

    // Zeroed memory of this process.
    static std::unique_ptr<BenchMemory> allocate(std::size_t size);
    // The segment `name`, created with `size` zero bytes when `fresh`; returns
    // with the setup guard held (endSetup()).
    static std::unique_ptr<BenchMemory> open(const std::string& name, std::size_t size, bool& fresh,
                                             std::string& error);
    ~BenchMemory();
    BenchMemory(const BenchMemory&) = delete;
    BenchMemory& operator=(const BenchMemory&) = delete;

    std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool shared() const { return segment_ != nullptr; }
    // The shared segment's system name; empty for private memory.
    std::string where() const;
    uint32_t processId() const;
    // False in a child that inherited a shared segment by fork().
    bool openedHere() const;

    // Private memory needs no lock of its own: the process's lock covers it.
    [[nodiscard]] Lock lock();
    void unlock();
    // Why the memory may no longer be used (a segment cut short, its lock
    // overwritten); empty while it may.
    std::string damage() const;
    void endSetup();
    [[nodiscard]] bool markPresent(uint32_t slot);
    bool present(uint32_t slot) const;
    void leave(uint32_t slot, bool keepMapped);
    static bool leaveAtExit();

  private:
    BenchMemory() = default;

    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    std::unique_ptr<std::byte[]> own_;
    std::unique_ptr<qvj::platform::SharedSegment> segment_;
};

}  // namespace qvsim
