/*
 * Plays the tester's side of ISO-TP on one handle: send cuts a request into frames, answers puts
 * the node's frames back together, and ask does both. All reception goes through read, which also
 * moves the clock when a step is set. A long request needs the node's flow control before its
 * remaining frames go out, and records read during that wait are not kept for answers. A partly
 * received answer stays in receiving_ and expected_, so a later call to answers can finish it.
 */
#include "uds_tester.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sim_fixture.h"

namespace qvsim_test {
namespace {

constexpr uint8_t kFdLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
constexpr std::size_t kFdDl = 64;

// Finds the smallest code whose length holds n: 10 bytes give code 9, a 12-byte frame. Anything
// above 64 gets code 15.
uint8_t fdCode(std::size_t n) {
    for (uint8_t code = 0; code < 16; ++code)
        if (kFdLengths[code] >= n) return code;
    return 15;
}

}  // namespace

uint32_t keyFor(uint32_t seed, bool add, uint32_t operand, std::size_t length) {
    // A 2-byte key wraps at 16 bits: seed 0xFFFF plus 2 gives 0x0001. Any other length keeps 32
    // bits.
    const uint32_t mask = length == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    return (add ? seed + operand : seed ^ operand) & mask;
}

void UdsTester::write(uint32_t identifier, Bytes data) {
    uint32_t control = 0;
    if (fd_) {
        // FD frames are padded to at least 8 bytes, then up to the next length a DLC can express.
        const uint8_t code = fdCode(std::max<std::size_t>(data.size(), 8));
        data.resize(kFdLengths[code], 0x55);
        control = kFdf | kBrs | code;
    } else {
        data.resize(8, 0x55);
        control = 8;
    }
    const QvCanRecord record = txRecord(identifier, control, data);
    ASSERT_EQ(QV_Write(handle_, &record, 0, 0), 0u);
}

std::vector<QvCanRecord> UdsTester::read() {
    std::vector<QvCanRecord> out;
    QvCanRecord r{};
    // With a clock step, reading ends after three steps in a row without a record; each arrival
    // starts the count again. Without one, a single pass drains what is there.
    for (int idle = 0; idle < 3;) {
        if (clockStepUs_ > 0) {
            EXPECT_EQ(QVSIM_AdvanceClock(clockStepUs_), 0);
        }
        const std::size_t before = out.size();
        while (QV_Read(handle_, &r) == 0) out.push_back(r);
        if (clockStepUs_ == 0) break;
        idle = out.size() == before ? idle + 1 : 0;
    }
    return out;
}

void UdsTester::send(const Bytes& payload) { sendTo(request_, payload); }

void UdsTester::sendTo(uint32_t identifier, const Bytes& payload) {
    const std::size_t dl = fd_ ? kFdDl : 8;
    // Single frame with its length in the first byte, at most 7 in both formats.
    if (payload.size() <= 7) {
        write(identifier, concat({static_cast<uint8_t>(payload.size())}, payload));
        return;
    }
    // Longer FD single frames, 8 to 62 bytes, put 0 in the first byte and the length in the
    // second.
    if (fd_ && payload.size() <= dl - 2) {
        write(identifier, concat({0x00, static_cast<uint8_t>(payload.size())}, payload));
        return;
    }
    Bytes first;
    // The length takes 12 bits across two bytes: 300 is 0x12C, sent as 0x11 0x2C. Beyond 4095
    // those bits are zero and a 32-bit length follows, high byte first.
    if (payload.size() <= 4095) {
        first = {static_cast<uint8_t>(0x10 | payload.size() >> 8), static_cast<uint8_t>(payload.size() & 0xFF)};
    } else {
        const auto n = static_cast<uint32_t>(payload.size());
        first = {0x10,
                 0x00,
                 static_cast<uint8_t>(n >> 24),
                 static_cast<uint8_t>(n >> 16),
                 static_cast<uint8_t>(n >> 8),
                 static_cast<uint8_t>(n)};
    }
    // The first frame carries what its header leaves: 6 bytes in classic and 62 in FD, or 2 and 58
    // with the long header.
    std::size_t sent = dl - first.size();
    write(identifier, concat(first, Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(sent))));
    // The node's flow control: clear to send, any block size, no separation.
    bool cleared = false;
    for (const QvCanRecord& r : read())
        if (r.header == kReceived && r.identifier == response_ && r.data[0] == 0x30) cleared = true;
    ASSERT_TRUE(cleared) << "no clear-to-send from the node";
    // Numbering starts at 1 because the first frame counts as 0, and wraps from 15 to 0. A classic
    // 20-byte request goes out as 6 bytes, then 7 under 0x21 and 7 under 0x22.
    uint8_t sn = 1;
    while (sent < payload.size()) {
        const std::size_t n = std::min(dl - 1, payload.size() - sent);
        if (frameGapUs_ > 0) {
            EXPECT_EQ(QVSIM_AdvanceClock(frameGapUs_), 0);
        }
        write(identifier, concat({static_cast<uint8_t>(0x20 | sn)},
                                 Bytes(payload.begin() + static_cast<std::ptrdiff_t>(sent),
                                       payload.begin() + static_cast<std::ptrdiff_t>(sent + n))));
        sent += n;
        sn = (sn + 1) & 0x0F;
    }
}

std::vector<Bytes> UdsTester::answers() {
    std::vector<Bytes> out;
    // Each flow control sent can bring more frames, so reading repeats until a pass sends none.
    for (bool progress = true; progress;) {
        progress = false;
        for (const QvCanRecord& r : read()) {
            // Skips the tester's own transmit confirmations as well as other identifiers.
            if (r.header != kReceived || r.identifier != response_) continue;
            const Bytes data = payload(r);
            const uint8_t pci = data[0] >> 4;
            if (pci == 0) {
                const std::size_t at = data[0] == 0 ? 2 : 1;
                const std::size_t length = data[0] == 0 ? data[1] : data[0];
                out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                                 data.begin() + static_cast<std::ptrdiff_t>(at + length));
            } else if (pci == 1) {
                expected_ = std::size_t{data[0] & 0x0Fu} << 8 | data[1];
                std::size_t at = 2;
                if (expected_ == 0) {
                    expected_ = std::size_t{data[2]} << 24 | std::size_t{data[3]} << 16 |
                                std::size_t{data[4]} << 8 | data[5];
                    at = 6;
                }
                // A new first frame discards any unfinished answer.
                receiving_.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
                write(request_, {0x30, 0x00, 0x00});
                progress = true;
            } else if (pci == 2 && expected_ > 0) {
                receiving_ = concat(receiving_, Bytes(data.begin() + 1, data.end()));
                if (receiving_.size() >= expected_) {
                    // Cuts the last frame's padding: a classic 10-byte answer collects 6 + 7 = 13
                    // bytes, then shrinks to 10.
                    receiving_.resize(expected_);
                    out.push_back(receiving_);
                    expected_ = 0;
                }
            }
        }
    }
    return out;
}

std::optional<Bytes> UdsTester::ask(const Bytes& payload) {
    send(payload);
    auto all = answers();
    // This check does not stop the call; with several answers the newest is returned.
    EXPECT_LE(all.size(), 1u) << "more than one answer";
    if (all.empty()) return std::nullopt;
    return all.back();
}

}  // namespace qvsim_test
