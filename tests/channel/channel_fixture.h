// Two ports of one simulated adapter on one bus, both opened in this process:
// one is the channel under test, the other its peer on the bus.
#pragma once

#include <cstring>
#include <vector>

#include "native_record.h"
#include "provider_fixture.h"

namespace qvj::test {

using namespace j2534;

// The identifier goes big-endian into the first four bytes of Data and the payload follows, so
// DataSize counts both: a 2-byte payload gives 6. The payload has to fit into Data behind those
// four bytes.
inline PASSTHRU_MSG canMessage(uint32_t protocol, uint32_t id, std::vector<uint8_t> payload, uint32_t txFlags = 0) {
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.TxFlags = txFlags;
    writeBigEndian32(m.Data, id);
    // Filter masks pass an empty payload, whose data() may be null, and memcpy must not be given a
    // null pointer even for zero bytes.
    if (!payload.empty()) std::memcpy(m.Data + 4, payload.data(), payload.size());
    m.DataSize = static_cast<uint32_t>(4 + payload.size());
    return m;
}


class ChannelTest : public ProviderTest {
protected:
    // Taking the vector by value gives the list writable storage that lives until the ioctl
    // returns.
    uint32_t setConfig(uint32_t channel, std::vector<SCONFIG> params) {
        SCONFIG_LIST list{static_cast<uint32_t>(params.size()), params.data()};
        return provider().PassThruIoctl(channel, SET_CONFIG, &list, nullptr);
    }

    void openBoth() {
        device_ = open(uid(0).c_str());
        peerDevice_ = open(uid(1).c_str());
    }

    uint32_t connect(uint32_t device, uint32_t protocol = CAN, uint32_t flags = 0, uint32_t baud = 500000,
                     uint32_t expected = STATUS_NOERROR) {
        // Starts non-zero so that the check for 0 below proves a failed connect overwrote the
        // output instead of leaving it alone.
        uint32_t id = 0xDEAD;
        const uint32_t s = provider().PassThruConnect(device, protocol, flags, baud, &id);
        EXPECT_EQ(s, expected) << lastError();
        if (s != STATUS_NOERROR) {
            EXPECT_EQ(id, 0u);
        }
        // Callers get 0 for a failed connect, whatever status they expected.
        return s == STATUS_NOERROR ? id : 0;
    }

    uint32_t passAll(uint32_t channel, uint32_t protocol = CAN, bool extended = false) {
        // Mask and pattern both carry identifier 0, so no identifier bit is compared and any
        // identifier matches; `extended` sets the 29-bit flag on the two alike.
        PASSTHRU_MSG mask = canMessage(protocol, 0, {}, extended ? CAN_29BIT_ID : 0);
        PASSTHRU_MSG pattern = mask;
        uint32_t id = 0;
        EXPECT_EQ(provider().PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &id),
                  STATUS_NOERROR)
            << lastError();
        return id;
    }

    // A flow-control filter receiving from `receiveId` and answering to `sendId`;
    // `flags` address all three messages, `fdFlags` only the flow control.
    uint32_t flowControlFilter(uint32_t channel, uint32_t protocol, uint32_t receiveId, uint32_t sendId,
                               uint32_t flags = 0, uint32_t fdFlags = 0) {
        // All identifier bits are compared, so only frames from exactly `receiveId` match.
        PASSTHRU_MSG mask = canMessage(protocol, 0xFFFFFFFF, {}, flags);
        PASSTHRU_MSG pattern = canMessage(protocol, receiveId, {}, flags);
        PASSTHRU_MSG flowControl = canMessage(protocol, sendId, {}, flags | fdFlags);
        uint32_t id = 0;
        EXPECT_EQ(provider().PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flowControl, &id),
                  STATUS_NOERROR)
            << lastError();
        return id;
    }

    uint32_t write(uint32_t channel, const PASSTHRU_MSG& m, uint32_t timeout = 1000) {
        uint32_t n = 1;
        return provider().PassThruWriteMsgs(channel, &m, &n, timeout);
    }

    // Reads until `count` messages arrived or the time is up.
    std::vector<PASSTHRU_MSG> read(uint32_t channel, uint32_t count, uint32_t timeout = 2000) {
        std::vector<PASSTHRU_MSG> out(count);
        // The count goes in as the number wanted and comes back as the number read. Trimming to it
        // lets tests check size() for a short read, while the status stays in lastReadStatus_.
        uint32_t n = count;
        const uint32_t s = provider().PassThruReadMsgs(channel, out.data(), &n, timeout);
        lastReadStatus_ = s;
        out.resize(n);
        return out;
    }

    // Native records as the simulator reports them.
    static NativeCanRecord frameRecord(uint32_t id, std::vector<uint8_t> payload, bool extended = false) {
        NativeCanRecord r{};
        r.header = 2;
        // The length counts 8 bytes besides the payload: 2 payload bytes give 10.
        r.length = static_cast<uint16_t>(8 + payload.size());
        r.identifier = identifierWord(id, extended);
        // The control word takes a DLC code, not the plain byte count, plus the IDE bit for
        // extended identifiers.
        r.control = dlcCode(static_cast<uint32_t>(payload.size())) | (extended ? kControlIde : 0);
        if (!payload.empty()) std::memcpy(r.data, payload.data(), payload.size());
        return r;
    }

    uint32_t device_ = 0;
    uint32_t peerDevice_ = 0;
    uint32_t lastReadStatus_ = 0;
};

}  // namespace qvj::test
