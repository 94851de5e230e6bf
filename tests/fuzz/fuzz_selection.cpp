// The saved selection as the store hands it back, in every form it has held.
// A valid record names a valid port and sample points in range, and the text
// written for it reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "channel_info.h"
#include "fuzz_input.h"
#include "selection_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qvj;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    DeviceSelection first;
    if (parseSelectionText(text, first) != SelectionRead::Valid) return 0;
    if (first.mode == DeviceSelection::Manual) QVJ_FUZZ_CHECK(isValidChannelUid(first.channelUid));
    if (first.samplePointsSet) {
        QVJ_FUZZ_CHECK(first.nominalSamplePoint >= 1 && first.nominalSamplePoint <= 100);
        QVJ_FUZZ_CHECK(first.dataSamplePoint >= 1 && first.dataSamplePoint <= 100);
    }
    DeviceSelection again;
    QVJ_FUZZ_CHECK(parseSelectionText(selectionText(first), again) == SelectionRead::Valid);
    QVJ_FUZZ_CHECK(again.mode == first.mode && again.termination == first.termination &&
                   again.channelUid == first.channelUid && again.samplePointsSet == first.samplePointsSet &&
                   again.canFd == first.canFd && again.nominalSamplePoint == first.nominalSamplePoint &&
                   again.dataSamplePoint == first.dataSamplePoint);
    return 0;
}
