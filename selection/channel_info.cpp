/*
 * Writes and checks the text that names a port, and lists the usable ports through QV_Enumerate.
 * The listing asks with a growing buffer until the answer leaves room to spare, and only then
 * filters the records into the caller's vector. That vector is therefore empty after every
 * failure.
 */
#include "channel_info.h"

#include <cstdio>
#include <new>

namespace qvj {

std::string channelUidText(const ChannelInfo& info) {
    // 24 hex digits, a colon, at most 5 port digits and the terminator need 31 bytes.
    char text[40];
    int n = 0;
    for (uint8_t byte : info.deviceUid) n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02X", byte);
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ":%u", static_cast<unsigned>(info.port));
    return text;
}

bool isValidChannelUid(std::string_view text) {
    // 24 digits and a colon, then a port of 1 to 5 digits: 26 to 30 characters.
    if (text.size() < 26 || text.size() > 30) return false;
    if (text[kDeviceKeyLength] != ':') return false;
    for (size_t i = 0; i < kDeviceKeyLength; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    // One spelling per port: ":0" passes, ":07" does not.
    if (text.size() > 26 && text[25] == '0') return false;
    uint32_t port = 0;
    for (size_t i = 25; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        port = port * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    // At most five digits were read, so port cannot exceed 99999 or overflow before this test.
    return port <= 65535;
}

QvStatus enumerateChannels(const NativeApi& api, std::vector<ChannelInfo>& out) {
    out.clear();
    try {
        int32_t room = kEnumerateFirstRoom;
        std::vector<ChannelInfo> buffer;
        for (;;) {
            buffer.assign(static_cast<size_t>(room), ChannelInfo{});
            int32_t count = room;
            const QvStatus status = api.QV_Enumerate(buffer.data(), &count);
            if (status != kQvOk) return status;
            // Checked before the loop below uses count as an index bound.
            if (count < 0 || count > room) return kQvBadCount;
            if (count < room) {
                for (int32_t i = 0; i < count; ++i) {
                    const uint16_t caps = buffer[static_cast<size_t>(i)].capabilities;
                    // Either CAN capability is enough, but any bit of kCapExcluded rules the port
                    // out.
                    if ((caps & (kCapCan | kCapCanFd)) != 0 && (caps & kCapExcluded) == 0)
                        out.push_back(buffer[static_cast<size_t>(i)]);
                }
                return kQvOk;
            }
            // A full buffer may mean more ports than room: grow and ask again.
            if (room == kEnumerateMaxRoom) return kQvLimit;
            // Testing against half the maximum keeps the doubling from overflowing and makes the
            // last step land exactly on the maximum: 32, 64 and so on to 16777216, then 19884107.
            // The equality test above relies on that to end the loop.
            room = room > kEnumerateMaxRoom / 2 ? kEnumerateMaxRoom : room * 2;
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        return kQvLimit;
    }
}

}  // namespace qvj
