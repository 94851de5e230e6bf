/*
 * Packs message records into a data area and takes them back out, each as its fixed head followed
 * by only the data bytes it carries. Both sides derive those bytes and the step to the next
 * message from the head's DataSize through the same two wire functions, so the reader lands where
 * the writer put the next head. Messages must therefore be read in the order they were written. A
 * call that fails leaves used_ where it was.
 */
#include "data_area.h"

#include "platform.h"

namespace qvj::bridge {
namespace {

constexpr size_t kHeadBytes = sizeof(wire::MessageHead);
static_assert(offsetof(j2534::PASSTHRU_MSG, Data) == kHeadBytes, "the head is the record's first six fields");

}  // namespace

bool DataWriter::putMessage(const j2534::PASSTHRU_MSG& m) {
    const uint32_t carried = wire::carriedBytes(m.DataSize);
    const size_t bytes = wire::messageBytes(m.DataSize);
    if (bytes > left()) return false;
    std::byte* at = area_ + used_;
    std::memcpy(at, &m, kHeadBytes + carried);
    // Zeroes what messageBytes counts beyond the carried data, so bytes left there earlier do not
    // go out with this message.
    std::memset(at + kHeadBytes + carried, 0, bytes - kHeadBytes - carried);
    used_ += bytes;
    return true;
}

DataWriter::Copy DataWriter::putCallerMessage(const void* message) {
    if (kHeadBytes > left()) return Copy::NoRoom;
    std::byte* at = area_ + used_;
    // The whole record in one read where there is room for it (a provider
    // reads it whole too); its bytes past what it carries are left behind.
    if (left() >= sizeof(j2534::PASSTHRU_MSG) && platform::guardedRead(at, message, sizeof(j2534::PASSTHRU_MSG))) {
        // Sizes come from the copy in the area, not from the caller's record, which another thread
        // may change meanwhile.
        wire::MessageHead head;
        std::memcpy(&head, at, kHeadBytes);
        const uint32_t carried = wire::carriedBytes(head.dataSize);
        const size_t bytes = wire::messageBytes(head.dataSize);
        std::memset(at + kHeadBytes + carried, 0, bytes - kHeadBytes - carried);
        used_ += bytes;
        return Copy::Done;
    }
    // Reached with too little room for a whole record, or when the whole read failed, as for a
    // short message ending where readable memory ends. The head alone then tells how much more to
    // read.
    if (!platform::guardedRead(at, message, kHeadBytes)) return Copy::Unreadable;
    wire::MessageHead head;
    std::memcpy(&head, at, kHeadBytes);
    const uint32_t carried = wire::carriedBytes(head.dataSize);
    const size_t bytes = wire::messageBytes(head.dataSize);
    if (bytes > left()) return Copy::NoRoom;
    if (!platform::guardedRead(at + kHeadBytes, static_cast<const std::byte*>(message) + kHeadBytes, carried))
        return Copy::Unreadable;
    std::memset(at + kHeadBytes + carried, 0, bytes - kHeadBytes - carried);
    used_ += bytes;
    return Copy::Done;
}

bool DataReader::nextMessage(const wire::MessageHead*& head, const std::byte*& data, uint32_t& carried) {
    if (kHeadBytes > left()) return false;
    const std::byte* at = area_ + used_;
    // Sizes use this local copy; head and data point into the area itself and hold only as long as
    // its contents do.
    wire::MessageHead h;
    std::memcpy(&h, at, kHeadBytes);
    const size_t bytes = wire::messageBytes(h.dataSize);
    if (bytes > left()) return false;
    head = reinterpret_cast<const wire::MessageHead*>(at);
    data = at + kHeadBytes;
    carried = wire::carriedBytes(h.dataSize);
    used_ += bytes;
    return true;
}

bool DataReader::getMessage(j2534::PASSTHRU_MSG& m) {
    const wire::MessageHead* head = nullptr;
    const std::byte* data = nullptr;
    uint32_t carried = 0;
    if (!nextMessage(head, data, carried)) return false;
    std::memcpy(&m, head, kHeadBytes);
    std::memcpy(m.Data, data, carried);
    std::memset(m.Data + carried, 0, sizeof m.Data - carried);
    return true;
}

}  // namespace qvj::bridge
