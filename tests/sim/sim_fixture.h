// A fresh default bench for every test, and small helpers to drive it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qvsim.h"

namespace qvsim_test {

inline constexpr uint32_t kIde = 1u << 4;
inline constexpr uint32_t kBrs = 1u << 6;
inline constexpr uint32_t kFdf = 1u << 7;
inline constexpr uint32_t kSequenceMask = 0xFFu << 9;
inline constexpr uint16_t kReceived = 0x0002;
inline constexpr uint16_t kConfirmation = 0x000A;

// The default bench's adapter.
inline constexpr const char* kDefaultUid = "51560A1C000123456789ABCD";

QvBitrate bitrate(uint16_t nominal = 500, uint16_t data = 2000, uint8_t nominalSample = 80,
                  uint8_t dataSample = 80);
uint32_t sequence(uint8_t n);
// A record as the provider writes it: type 2, length 72.
QvCanRecord txRecord(uint32_t identifier, uint32_t control, const std::vector<uint8_t>& data);
// Payload bytes of a received record, by its DLC.
std::vector<uint8_t> payload(const QvCanRecord& r);

// Points QVAPI_SIM_CONFIG at a file; empty: the private bench every test starts on.
void setConfigVariable(const std::string& path);

class SimTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The port record QV_Enumerate reports for (adapter UID order, port number).
    QvChannelInfo info(uint16_t port, std::size_t adapter = 0);
    std::vector<QvChannelInfo> enumerate(int32_t capacity = 16);
    // Opens a port; `run` puts it on the bus.
    QV_HANDLE open(uint16_t port, bool run = true, QvBitrate timing = bitrate(),
                   std::size_t adapter = 0);
    // Everything QV_Read hands out now, until it answers 0x20.
    std::vector<QvCanRecord> readAll(QV_HANDLE handle);
    [[nodiscard]] uint32_t write(QV_HANDLE handle, const QvCanRecord& record) {
        return QV_Write(handle, &record, 0, 0);
    }
    void loadBench(const std::string& json);
};

}  // namespace qvsim_test
