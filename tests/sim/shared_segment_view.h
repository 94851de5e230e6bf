// A test's own mapping of a shared bench's segment, found by the name
// QVSIM_GetBenchName gives, to damage it on purpose. Offsets count from the
// start of the bench's header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim_test {

class SharedSegmentView {
  public:
    // `benchText`: the bench it holds, for the places of its parts.
    SharedSegmentView(const std::string& name, const std::string& benchText);
    ~SharedSegmentView();
    SharedSegmentView(const SharedSegmentView&) = delete;
    SharedSegmentView& operator=(const SharedSegmentView&) = delete;

    static bool exists(const std::string& name);

    bool mapped() const { return bench_ != nullptr; }
    std::size_t headerSize() const;
    uint32_t read32(std::size_t offset) const;
    void write32(std::size_t offset, uint32_t value);
    std::vector<uint8_t> copy() const;
    void restore(const std::vector<uint8_t>& bytes);
    // Where the first port's receive list starts (its head index).
    std::size_t receiveListOfFirstPort() const { return firstPortReceive_; }
    // Where the first port's receive entries start, each a qvsim::ReceiveEntry.
    std::size_t receiveEntriesOfFirstPort() const { return firstPortEntries_; }

  private:
    void* mapping_ = nullptr;
    std::size_t mappedSize_ = 0;
    unsigned char* bench_ = nullptr;  // the header, past the lock area
    std::size_t size_ = 0;
    std::size_t firstPortReceive_ = 0;
    std::size_t firstPortEntries_ = 0;
#if defined(_WIN32)
    void* handle_ = nullptr;
#endif
};

}  // namespace qvsim_test
