/*
 * Drives the configuration dialog through a DialogView, keeping its working data in a shared
 * ConfigState. initialise() fills the fixed lists and calls refreshChannels(), which loads the
 * native API, reads the stored selection, scans and rebuilds the channel list. Control events
 * enter at onCommand(); their handlers record unsaved choices in the state and set userChanged,
 * which keeps a later refresh from overwriting them with the stored ones. saveChoice() validates,
 * scans again and writes. Several methods set the status line, so the last call decides what the
 * user reads.
 */
#include "config_dialog.h"

#include <cstdio>
#include <vector>

#include "channel_info.h"
#include "json_output.h"
#include "resource.h"
#include "selection_store.h"
#include "utf8.h"

namespace qvj::tool {

const char* const kToolVersion = QVJ_TOOL_VERSION;

namespace {

// Widens byte by byte, which is right for ASCII only; model names go through utf8ToUtf16 instead.
std::u16string widen(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

// The edit's text as an unsigned whole number; nullopt when it is not one.
std::optional<uint32_t> wholeNumber(const std::u16string& text) {
    // Nine digits reach at most 999,999,999, which fits in 32 bits, so the loop cannot overflow.
    // Signs and spaces are refused below.
    if (text.empty() || text.size() > 9) return std::nullopt;
    uint32_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - u'0');
    }
    return value;
}

bool inSampleRange(uint32_t percent) { return percent >= 1 && percent <= 100; }

}  // namespace

std::u16string ConfigDialog::channelLabel(const ChannelInfo& channel) {
    std::u16string label;
    if (!utf8ToUtf16(modelName(channel), label) || label.empty())
        return widen(channelUidText(channel));
    return label;
}

std::u16string ConfigDialog::firmwareText(const ChannelInfo& channel) {
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned{channel.firmware[0]},
                  unsigned{channel.firmware[1]}, unsigned{channel.firmware[2]},
                  unsigned{channel.firmware[3]});
    return widen(text);
}

// The version is packed with its first part in the top byte: 0x01020304 shows as 1.2.3.4.
std::u16string ConfigDialog::versionsText(uint32_t v) {
    char text[128];
    std::snprintf(text, sizeof text, "J2534 %s | QVAPI %u.%u.%u.%u", kToolVersion,
                  unsigned(v >> 24), unsigned((v >> 16) & 0xFF), unsigned((v >> 8) & 0xFF),
                  unsigned(v & 0xFF));
    return widen(text);
}

void ConfigDialog::setStatus(int stringId) { view_.setText(IDC_STATUS, view_.loadText(stringId)); }

// Leaves a single selected entry that carries kPlaceholderData where a real channel carries its
// index in channelList.
void ConfigDialog::showPlaceholder(int stringId) {
    view_.clearList(IDC_CHANNEL);
    view_.addItem(IDC_CHANNEL, view_.loadText(stringId), kPlaceholderData);
    view_.selectItem(IDC_CHANNEL, 0);
}

void ConfigDialog::initialise() {
    // The order of the two texts is fixed: other methods read item 0 as off, automatic or default,
    // and item 1 as on, manual or custom.
    const std::pair<int, std::pair<int, int>> lists[] = {
        {IDC_TERMINATION, {IDS_TERMINATION_OFF, IDS_TERMINATION_ON}},
        {IDC_MODE, {IDS_MODE_AUTO, IDS_MODE_MANUAL}},
        {IDC_SAMPLING, {IDS_SAMPLING_DEFAULT, IDS_SAMPLING_CUSTOM}},
    };
    for (const auto& [id, texts] : lists) {
        view_.clearList(id);
        view_.addItem(id, view_.loadText(texts.first), 0);
        view_.addItem(id, view_.loadText(texts.second), 1);
    }
    // Three characters hold the largest accepted value, 100.
    view_.limitText(IDC_ARBITRATION, 3);
    view_.limitText(IDC_DATA, 3);
    view_.setText(IDC_VERSIONS, u"J2534 " + widen(kToolVersion));
    refreshChannels();
}

// Goes by the entry's data, not its position, because a placeholder may sit on top: item 2 then
// holds data 1 and means channelList[1]. The result is a copy, so it outlives a rescan.
std::optional<ChannelInfo> ConfigDialog::selectedChannel() const {
    const int item = view_.selectedItem(IDC_CHANNEL);
    if (item < 0) return std::nullopt;
    const intptr_t index = view_.itemData(IDC_CHANNEL, item);
    if (index < 0 || static_cast<size_t>(index) >= state_.channelList.size()) return std::nullopt;
    return state_.channelList[static_cast<size_t>(index)];
}

void ConfigDialog::refreshChannels() {
    std::string failure;
    (void)load_(state_.api, failure);  // binds once; a failure shows below

    DeviceSelection saved;
    const SelectionRead read = readSelection(saved);
    // Stored values are taken over only while the user has changed nothing. Having no stored
    // selection is valid too and leaves the defaults of DeviceSelection.
    if (!state_.userChanged) {
        state_.modeValid = read == SelectionRead::None || read == SelectionRead::Valid;
        state_.autoMode = saved.mode == DeviceSelection::Automatic;
        state_.selectedUid = saved.channelUid;
        (state_.autoMode ? state_.autoTermination : state_.manualTermination) = saved.termination;
    }
    // Index -1 leaves no mode selected when the stored selection could not be used.
    view_.selectItem(IDC_MODE, !state_.modeValid ? -1 : state_.autoMode ? 0 : 1);

    // Resets to "no device" before scanning, so each early return below leaves a consistent
    // dialog. The status is set after updateChannelDetails(), which writes one of its own.
    state_.channelList.clear();
    showPlaceholder(IDS_NO_DEVICE);
    view_.enable(IDC_CHANNEL, false);
    updateChannelDetails();

    if (!state_.api.loaded) return setStatus(IDS_CANNOT_LOAD_QVAPI);
    if (enumerateChannels(state_.api, state_.channelList) != kQvOk)
        return setStatus(IDS_SCAN_FAILED);
    view_.setText(IDC_VERSIONS, versionsText(state_.api.QV_GetVersion()));

    // Automatic mode offers no channel to pick, so the list stays disabled. The details are
    // updated a second time because their status depends on the number of channels now found.
    if (state_.modeValid && state_.autoMode) {
        showPlaceholder(IDS_MODE_AUTO);
        updateChannelDetails();
        return;
    }
    if (state_.channelList.empty()) return setStatus(IDS_NO_DEVICE);

    view_.clearList(IDC_CHANNEL);
    std::vector<std::u16string> labels;
    labels.reserve(state_.channelList.size());
    for (const ChannelInfo& channel : state_.channelList) labels.push_back(channelLabel(channel));
    int matched = -1;
    for (size_t i = 0; i < labels.size(); ++i) {
        std::u16string label = labels[i];
        const std::string uid = channelUidText(state_.channelList[i]);
        size_t same = 0;
        // The count includes the label itself, so 2 or more means a shared name. With A, A and B,
        // both A entries get their UID in brackets and B stays plain. Comparing against the
        // untouched labels keeps the first suffix from hiding the second duplicate.
        for (const auto& other : labels) same += other == labels[i] ? 1 : 0;
        if (same >= 2) label += u" [" + widen(uid) + u"]";
        const int item = view_.addItem(IDC_CHANNEL, label, static_cast<intptr_t>(i));
        if (uid == state_.selectedUid) matched = item;
    }
    if (matched >= 0) {
        view_.selectItem(IDC_CHANNEL, matched);
    } else if (!state_.selectedUid.empty() || !state_.modeValid) {
        // A chosen channel that is absent is shown as unavailable instead of being quietly
        // replaced by another. Only with a valid mode and no earlier choice is the first channel
        // preselected.
        view_.insertItem(IDC_CHANNEL, 0, view_.loadText(IDS_SELECTED_UNAVAILABLE),
                         kPlaceholderData);
        view_.selectItem(IDC_CHANNEL, 0);
    } else {
        view_.selectItem(IDC_CHANNEL, 0);
    }
    view_.enable(IDC_CHANNEL, state_.modeValid);
    updateChannelDetails();

    const auto chosen = selectedChannel();
    // updateChannelDetails() has just shown the termination found by terminationFor(); for the
    // channel already chosen, the value held in the state takes its place, so an unsaved change
    // survives a refresh.
    if (chosen && channelUidText(*chosen) == state_.selectedUid)
        view_.selectItem(IDC_TERMINATION, state_.manualTermination ? 1 : 0);
    // Adopts the preselected channel without setting userChanged, since the user has not acted
    // yet.
    if (state_.selectedUid.empty() && chosen) {
        state_.selectedUid = channelUidText(*chosen);
        state_.manualTermination = view_.selectedItem(IDC_TERMINATION) == 1;
    }

    if (!state_.modeValid)
        setStatus(IDS_INVALID_SELECTION);
    else if (!chosen)
        setStatus(IDS_CHANNEL_UNAVAILABLE);
    else if (state_.userChanged)
        setStatus(IDS_RECONNECT);
    else
        setStatus(IDS_CHOICE_RESTORED);
}

// Automatic mode can be saved even with no channel connected. Manual mode enables Save and
// termination only for a real channel under a valid mode.
void ConfigDialog::updateChannelDetails() {
    const auto chosen = selectedChannel();
    view_.setText(IDC_FIRMWARE, chosen ? firmwareText(*chosen) : std::u16string());
    updateSampling(chosen ? &*chosen : nullptr);

    if (state_.autoMode && state_.modeValid) {
        view_.enable(kIdOk, true);
        view_.enable(IDC_TERMINATION, true);
        view_.selectItem(IDC_TERMINATION, state_.autoTermination ? 1 : 0);
        const size_t count = state_.channelList.size();
        setStatus(count == 0 ? IDS_AUTO_NONE : count == 1 ? IDS_AUTO_ONE : IDS_AUTO_MANY);
        return;
    }
    const bool usable = state_.modeValid && chosen.has_value();
    view_.enable(kIdOk, usable);
    view_.enable(IDC_TERMINATION, usable);
    bool on = false;
    // When no termination is known for the channel, the list shows off and the status says so,
    // rather than passing it off as a stored value.
    bool known = false;
    if (chosen) known = terminationFor(channelUidText(*chosen), on);
    view_.selectItem(IDC_TERMINATION, known && on ? 1 : 0);
    setStatus(!chosen ? IDS_SELECT_CHANNEL : known ? IDS_RECONNECT : IDS_INVALID_TERMINATION);
}

void ConfigDialog::updateSampling(const ChannelInfo* channel) {
    const bool enabled = state_.modeValid && !state_.autoMode && channel != nullptr;
    if (enabled) {
        const std::string uid = channelUidText(*channel);
        // The texts are loaded only when the channel differs from the last one, so typed values
        // survive a refresh of the same channel. Stored points count only if saved in manual mode
        // for this very UID; otherwise 75 and 80 are used.
        if (uid != state_.samplingUid) {
            state_.samplingUid = uid;
            DeviceSelection saved;
            const bool custom = readSelection(saved) == SelectionRead::Valid &&
                                saved.mode == DeviceSelection::Manual && saved.channelUid == uid &&
                                saved.samplePointsSet;
            state_.customSampling = custom;
            state_.arbitrationText =
                custom ? widen(std::to_string(saved.nominalSamplePoint)) : u"75";
            state_.dataText = custom ? widen(std::to_string(saved.dataSamplePoint)) : u"80";
        }
    }
    const bool shown = enabled && state_.customSampling;
    // Setting the texts can raise change events; the flag makes onEditChanged() ignore them, so
    // they are not taken for typing.
    state_.updatingEdits = true;
    view_.selectItem(IDC_SAMPLING, shown ? 1 : 0);
    view_.setText(IDC_ARBITRATION, shown ? state_.arbitrationText : u"75");
    view_.setText(IDC_DATA, shown ? state_.dataText : u"80");
    state_.updatingEdits = false;

    // shown implies that channel is not null, so reading its capabilities is sound. The data point
    // can be edited only on a channel with CAN FD.
    const bool fd = shown && (channel->capabilities & kCapCanFd) != 0;
    view_.enable(IDC_SAMPLING, enabled);
    view_.enable(IDC_ARBITRATION, shown);
    view_.enable(IDC_LABEL_ARBITRATION, shown);
    view_.enable(IDC_DATA, fd);
    view_.enable(IDC_LABEL_DATA, fd);
}

// In automatic mode only the termination is recorded; selectedUid stays, so going back to manual
// finds the earlier channel. In manual mode without a real channel, the UID is cleared and
// termination counts as off.
void ConfigDialog::recordChoice() {
    state_.userChanged = true;
    if (state_.autoMode) {
        state_.autoTermination = view_.selectedItem(IDC_TERMINATION) == 1;
        return;
    }
    const auto chosen = selectedChannel();
    state_.selectedUid = chosen ? channelUidText(*chosen) : std::string();
    state_.manualTermination = chosen && view_.selectedItem(IDC_TERMINATION) == 1;
}

void ConfigDialog::saveChoice() {
    if (!state_.modeValid) return;
    const int termination = view_.selectedItem(IDC_TERMINATION);
    // With nothing selected in the list there is no value to store.
    if (termination != 0 && termination != 1) return;

    DeviceSelection choice;
    choice.termination = termination == 1;
    if (!state_.autoMode) {
        const auto chosen = selectedChannel();
        if (!chosen) return;
        choice.mode = DeviceSelection::Manual;
        choice.channelUid = channelUidText(*chosen);
        if (view_.selectedItem(IDC_SAMPLING) == 1) {
            choice.samplePointsSet = true;
            choice.canFd = true;
            const auto nominal = wholeNumber(view_.text(IDC_ARBITRATION));
            // Without CAN FD the data edit is disabled, so its text is not read and 80 is stored.
            const auto data = (chosen->capabilities & kCapCanFd) != 0
                                  ? wholeNumber(view_.text(IDC_DATA))
                                  : std::optional<uint32_t>(80);
            // Either value missing or outside 1 to 100 stops the save with nothing written.
            if (!nominal || !data || !inSampleRange(*nominal) || !inSampleRange(*data))
                return setStatus(IDS_SAMPLING_RANGE);
            choice.nominalSamplePoint = *nominal;
            choice.dataSamplePoint = *data;
        }
        // The port may have gone since the list was made.
        std::vector<ChannelInfo> fresh;
        // An API that is not loaded or a failed scan also counts as the channel being absent.
        bool present = false;
        if (state_.api.loaded && enumerateChannels(state_.api, fresh) == kQvOk)
            for (const ChannelInfo& channel : fresh)
                present = present || channelUidText(channel) == choice.channelUid;
        if (!present) {
            // The refresh comes first because it sets a status that would replace this message.
            refreshChannels();
            return setStatus(IDS_CHANNEL_UNAVAILABLE);
        }
    }
    // The dialog closes only after a successful write; otherwise it stays open with the choice
    // intact.
    if (writeSelection(choice))
        view_.endDialog(kIdOk);
    else
        setStatus(IDS_CANNOT_SAVE);
}

// recordChoice() must run before autoMode changes: it uses the old mode to decide where the
// termination still on screen belongs.
void ConfigDialog::onModeChanged() {
    recordChoice();  // for the mode being left
    const int item = view_.selectedItem(IDC_MODE);
    state_.modeValid = item >= 0;
    state_.autoMode = item == 0;
    state_.userChanged = true;
    refreshChannels();
}

void ConfigDialog::onChannelChanged() {
    const int item = view_.selectedItem(IDC_CHANNEL);
    // Once a real channel is picked, the placeholder on top goes. The entries move up by one, so
    // item 3 is selected again as item 2.
    if (item > 0 && view_.itemData(IDC_CHANNEL, 0) == kPlaceholderData) {
        view_.deleteItem(IDC_CHANNEL, 0);
        view_.selectItem(IDC_CHANNEL, item - 1);
    }
    // Details come first: they set the termination list for the new channel, and recordChoice()
    // then reads it from there.
    updateChannelDetails();
    recordChoice();
}

void ConfigDialog::onTerminationChanged() {
    recordChoice();
    // Choosing a termination settles the "invalid termination" notice. Comparing the shown text
    // leaves other statuses alone.
    if (!state_.autoMode && state_.modeValid && selectedChannel() &&
        view_.selectedItem(IDC_TERMINATION) >= 0 &&
        view_.text(IDC_STATUS) == view_.loadText(IDS_INVALID_TERMINATION))
        setStatus(IDS_RECONNECT);
}

void ConfigDialog::onSamplingChanged() {
    if (!view_.isEnabled(IDC_SAMPLING)) return;
    state_.customSampling = view_.selectedItem(IDC_SAMPLING) == 1;
    state_.userChanged = true;
    // updateSampling() sees the same UID here, so switching to custom brings back the texts
    // remembered for this channel.
    const auto chosen = selectedChannel();
    updateSampling(chosen ? &*chosen : nullptr);
}

void ConfigDialog::onEditChanged(int controlId) {
    if (state_.updatingEdits || !view_.isEnabled(controlId)) return;
    // Kept as typed, cut to the edit's three characters; the range is checked on saving.
    const std::u16string text = view_.text(controlId).substr(0, 3);
    (controlId == IDC_ARBITRATION ? state_.arbitrationText : state_.dataText) = text;
    state_.userChanged = true;
}

// Each control answers to one kind of event, and others it sends are ignored.
void ConfigDialog::onCommand(int controlId, ControlEvent event) {
    switch (controlId) {
        case IDC_MODE:
            if (event == ControlEvent::SelectionChanged) onModeChanged();
            break;
        case IDC_CHANNEL:
            if (event == ControlEvent::SelectionChanged) onChannelChanged();
            break;
        case IDC_TERMINATION:
            if (event == ControlEvent::SelectionChanged) onTerminationChanged();
            break;
        case IDC_SAMPLING:
            if (event == ControlEvent::SelectionChanged) onSamplingChanged();
            break;
        case IDC_ARBITRATION:
        case IDC_DATA:
            if (event == ControlEvent::TextChanged) onEditChanged(controlId);
            break;
        case IDC_REFRESH:
            if (event == ControlEvent::Clicked) refreshChannels();
            break;
        case kIdOk:
            if (event == ControlEvent::Clicked) saveChoice();
            break;
        case kIdCancel:
            // Closes without writing, so unsaved choices do not reach the store.
            if (event == ControlEvent::Clicked) view_.endDialog(kIdCancel);
            break;
        default:
            break;
    }
}

}  // namespace qvj::tool
