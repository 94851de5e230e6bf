// What the configuration dialog knows between messages. The program entry
// creates it, the dialog keeps a pointer to it, the entry unloads its binding.
#pragma once

#include <string>
#include <vector>

#include "native_api.h"

namespace qvj::tool {

struct ConfigState {
    NativeApi api;                         // loaded on the first refresh
    std::vector<ChannelInfo> channelList;  // the last successful scan
    bool userChanged = false;              // from then on a refresh keeps the user's choices
    bool manualTermination = false;
    bool autoMode = true;
    bool autoTermination = false;
    bool modeValid = true;    // false while an invalid saved selection is shown
    std::string selectedUid;  // channel UID of the manual choice
    std::string samplingUid;  // channel the sample-point texts were loaded for
    bool customSampling = false;
    bool updatingEdits = false;  // the dialog itself is writing the edits
    std::u16string arbitrationText = u"75";
    std::u16string dataText = u"80";
};

}  // namespace qvj::tool
