// Native receive records, as the adapter hands them over, through the
// channel's receive path (no worker thread): whatever arrives, the receive
// queue stays within its capacity and every message in it is well formed.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>

#include "channel.h"
#include "device.h"
#include "fuzz_input.h"
#include "native_api.h"
#include "worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qvj;
    using namespace ::j2534;
    fuzz::Input in(data, size);
    constexpr uint32_t kProtocols[] = {CAN, ISO15765, CAN_FD_PS, ISO15765_FD_PS, GM_CAN_FD, GM_ISO15765_FD};
    constexpr uint32_t kFlags[] = {0, CAN_29BIT_ID, CAN_ID_BOTH};
    // Channels are large (queues, ISO-TP buffers): one per kind, kept across
    // inputs and emptied before each.
    static std::unique_ptr<Channel> channels[std::size(kProtocols)][std::size(kFlags)];
    const size_t protocol = in.byte() % std::size(kProtocols), flags = in.byte() % std::size(kFlags);
    auto& slot = channels[protocol][flags];
    if (!slot) slot = std::make_unique<Channel>(kProtocols[protocol], kFlags[flags]);
    Channel& channel = *slot;
    Device device;
    std::unique_lock held(channel.lock);
    channel.receiveQueue.clear();
    channel.receiveOverflow = false;
    channel.filters.clear();
    channel.activeJob.reset();
    channel.window.clear();
    channel.mainEngine.cancelTransmissions();
    channel.mainEngine.resetReception(false);
    channel.busEnabled = in.byte() & 1;
    if (!channel.isIsoTp() && (in.byte() & 1)) {
        RawFilter pass;
        pass.type = PASS_FILTER;
        pass.mask.ProtocolID = pass.pattern.ProtocolID = channel.protocolId;
        pass.mask.DataSize = pass.pattern.DataSize = 4 + (in.byte() & 3);
        in.bytes(pass.mask.Data, pass.mask.DataSize);
        in.bytes(pass.pattern.Data, pass.pattern.DataSize);
        channel.filters[1] = pass;
    }
    // Frames in flight, so confirmations have something to complete.
    for (uint8_t n = in.byte() % 4; n > 0; --n) {
        TransmitWindow::Entry entry;
        entry.sequence = in.byte();
        entry.wireNs = 230000;
        if (!channel.isIsoTp()) {
            entry.job = std::make_shared<Job>();
            entry.job->submitted = true;
        } else {
            entry.source = TransmitWindow::Source::MainEngine;
        }
        (void)channel.window.add(std::move(entry), channelNowNs());
    }
    while (in.left() >= sizeof(NativeCanRecord)) {
        NativeCanRecord record;
        in.bytes(&record, sizeof record);
        receiveRecord(channel, device, record);
        QVJ_FUZZ_CHECK(channel.receiveQueue.size() <= kReceiveQueueCapacity);
    }
    while (!channel.receiveQueue.empty()) {
        const PASSTHRU_MSG& m = channel.receiveQueue.front();
        QVJ_FUZZ_CHECK(m.ProtocolID == channel.protocolId);
        QVJ_FUZZ_CHECK(m.DataSize <= sizeof m.Data && m.ExtraDataIndex <= m.DataSize);
        channel.receiveQueue.pop();
    }
    return 0;
}
