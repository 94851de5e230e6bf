// Tests that drive the provider as an application does: the core library
// loaded by path, the simulated adapter library beside it, controlled through
// its QVSIM_ functions.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "j2534_library.h"
#include "channel_info.h"
#include "native_api.h"
#include "settings_fixture.h"

namespace qvj::test {

// The simulated ECU's transport settings, as QVSIM_SetNodeIsoTp takes them.
struct NodeIsoTpSettings {
    uint32_t blockSize = 0;
    uint32_t stMin = 0;
    uint32_t waitFrames = 0;
    uint32_t txDl = 64;
};

inline constexpr uint32_t kNodeDropFlowControl = 1;
inline constexpr uint32_t kNodeDelayFlowControl = 2;
inline constexpr uint32_t kNodeOverflow = 3;
inline constexpr uint32_t kNodeWrongSequence = 4;
inline constexpr uint32_t kNodeStopAfter = 5;

struct Simulator {
    platform::Module module;
    int32_t(QVAPI_CALL* Reset)() = nullptr;
    int32_t(QVAPI_CALL* LoadBench)(const char* json) = nullptr;
    int32_t(QVAPI_CALL* FindAdapter)(const char* uidHex) = nullptr;
    int32_t(QVAPI_CALL* SetPlugged)(int32_t adapter, int32_t plugged) = nullptr;
    int32_t(QVAPI_CALL* FailNext)(const char* function, uint32_t status, uint32_t count) = nullptr;
    int64_t(QVAPI_CALL* CallCount)(const char* function) = nullptr;
    uint32_t(QVAPI_CALL* OpenHandleCount)() = nullptr;
    int32_t(QVAPI_CALL* IsInitialised)() = nullptr;
    int32_t(QVAPI_CALL* SetEnumerateCount)(int32_t count, uint32_t calls) = nullptr;
    int32_t(QVAPI_CALL* SetVersion)(uint32_t version) = nullptr;
    int32_t(QVAPI_CALL* InjectRecord)(int32_t adapter, uint32_t port, const NativeCanRecord* record) = nullptr;
    uint32_t(QVAPI_CALL* TransmittedCount)(int32_t adapter, uint32_t port) = nullptr;
    int32_t(QVAPI_CALL* GetTransmitted)(int32_t adapter, uint32_t port, uint32_t index, NativeCanRecord* record) = nullptr;
    int32_t(QVAPI_CALL* SetConfirmationDelay)(int32_t adapter, uint32_t port, int64_t delayUs) = nullptr;
    int32_t(QVAPI_CALL* SetPortStatus)(int32_t adapter, uint32_t port, const uint8_t status[8]) = nullptr;
    int32_t(QVAPI_CALL* SetBusOff)(int32_t adapter, uint32_t port, int32_t busOff) = nullptr;
    int32_t(QVAPI_CALL* SetReadBackTiming)(int32_t adapter, uint32_t port, const NativeBitTiming* timing) = nullptr;
    int32_t(QVAPI_CALL* GetPortState)(int32_t adapter, uint32_t port, NativeBitTiming* programmed, uint32_t* terminal,
                                      uint32_t* canMode, int32_t* open) = nullptr;
    int32_t(QVAPI_CALL* SetBusTiming)(const char* bus, int32_t wireTimed) = nullptr;
    uint32_t(QVAPI_CALL* ReceiveQueueLength)(int32_t adapter, uint32_t port) = nullptr;
    int32_t(QVAPI_CALL* SetNodeIsoTp)(const char* bus, uint32_t node, const NodeIsoTpSettings* settings) = nullptr;
    int32_t(QVAPI_CALL* SetNodeFault)(const char* bus, uint32_t node, uint32_t fault, uint32_t value) = nullptr;
    int32_t(QVAPI_CALL* FreezeClock)(int32_t frozen) = nullptr;
    int32_t(QVAPI_CALL* AdvanceClock)(uint64_t microseconds) = nullptr;
    int32_t(QVAPI_CALL* SetAdapterLatency)(int32_t adapter, uint32_t latencyUs, uint32_t usbIntervalUs) = nullptr;
    // The same library the core loads: QV_ functions called directly.
    NativeApi api;

    void load();
    // The ports the bench reports right now.
    std::vector<ChannelInfo> ports();
};

Simulator& simulator();
client::J2534Library& provider();
// The library provider() drives: the core beside the tests, or the one
// QVJ2534_TEST_PROVIDER names there (the bridge DLL, forwarding to the core).
platform::NativeString testedProviderPath();

// A bench of `ports` CAN FD ports on one adapter (firmware 1.2.3.4) and a
// second adapter with `secondAdapterPorts` ports.
std::string benchJson(int ports, int secondAdapterPorts = 0);

class ProviderTest : public SettingsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens and remembers the device for closing after the test.
    uint32_t open(const char* name, uint32_t expected = j2534::STATUS_NOERROR);
    std::string lastError() const { return provider().lastError(); }
    std::string uid(size_t index) { return channelUidText(ports_.at(index)); }

    std::vector<ChannelInfo> ports_;
    std::vector<uint32_t> opened_;
};

}  // namespace qvj::test
