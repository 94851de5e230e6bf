// The configuration dialog's behaviour: what a refresh shows, what a user
// action changes and what Save stores. Runs on the dialog's thread.
#pragma once

#include <optional>
#include <string>

#include "config_state.h"
#include "dialog_view.h"
#include "enumerate_json.h"

namespace qvj::tool {

extern const char* const kToolVersion;

// What reached the dialog from one of its controls.
enum class ControlEvent { SelectionChanged, TextChanged, Clicked };

class ConfigDialog {
  public:
    ConfigDialog(ConfigState& state, DialogView& view, NativeLoader load = loadNativeApi)
        : state_(state), view_(view), load_(std::move(load)) {}

    // Fills the fixed lists and shows the first scan.
    void initialise();
    void onCommand(int controlId, ControlEvent event);

    void refreshChannels();
    void updateChannelDetails();
    void updateSampling(const ChannelInfo* channel);
    void recordChoice();
    void saveChoice();

    std::optional<ChannelInfo> selectedChannel() const;
    // The model name, or the channel UID when the name is empty or not UTF-8.
    static std::u16string channelLabel(const ChannelInfo& channel);
    static std::u16string firmwareText(const ChannelInfo& channel);
    static std::u16string versionsText(uint32_t qvapiVersion);

  private:
    void setStatus(int stringId);
    void showPlaceholder(int stringId);
    void onModeChanged();
    void onChannelChanged();
    void onTerminationChanged();
    void onSamplingChanged();
    void onEditChanged(int controlId);

    ConfigState& state_;
    DialogView& view_;
    NativeLoader load_;
};

}  // namespace qvj::tool
