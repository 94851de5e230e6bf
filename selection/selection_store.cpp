/*
 * Stores which port to use, its termination and its sample points as one line of text in the
 * settings, and reads it back. Writing validates the selection, takes a lock named after the user,
 * builds the text and stores it. Reading takes no lock: it fetches the text and lets its prefix
 * choose the parser, or falls back to an older pair of values that keep the port and its
 * termination apart. selectionText and parseSelectionText must change together, since each has to
 * understand the other's format.
 */
#include "selection_store.h"

#include <cstring>
#include <vector>

#include "channel_info.h"
#include "platform.h"

namespace qvj {
namespace {

using platform::SettingsKey;
using platform::StoreResult;

// The longest text selectionText builds from a valid selection is 50 characters: "v4;manual;"
// (10), a UID (30), ";1" (2) and ";100;100" (8). With its terminator that is 51 bytes.
constexpr uint32_t kSelectionBufferBytes = 80;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Empty fields are kept, so a trailing ";" adds one and makes the exact field count in
// parseVersioned fail. The views point into text and must not outlive it.
std::vector<std::string_view> splitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t cut = text.find(';', start);
        fields.push_back(text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (cut == std::string_view::npos) return fields;
        start = cut + 1;
    }
}

SelectionRead parseVersioned(std::string_view text, DeviceSelection& out) {
    // The caller has matched two characters, so substr(2) cannot throw even when the text is just
    // "v3".
    if (text.substr(2, 8) != ";manual;") return SelectionRead::Unreadable;
    const auto fields = splitFields(text);
    if (fields.size() != 6) return SelectionRead::Unreadable;
    uint32_t nominal = 0;
    uint32_t data = 0;
    if (!isValidChannelUid(fields[2]) || (fields[3] != "0" && fields[3] != "1") ||
        !parseSamplePoint(fields[4], nominal) || !parseSamplePoint(fields[5], data))
        return SelectionRead::Unreadable;
    // Reached only when every field has passed, so a refused text leaves out as it was. For
    // example "v4;manual;<uid>;1;80;75" gives termination on, sample points 80 and 75, and canFd
    // true.
    out.mode = DeviceSelection::Manual;
    out.channelUid = std::string(fields[2]);
    out.termination = fields[3] == "1";
    out.nominalSamplePoint = nominal;
    out.dataSamplePoint = data;
    out.samplePointsSet = true;
    out.canFd = fields[0] == "v4";
    return SelectionRead::Valid;
}

// "<uid>;T" with the manual prefix (T 0/1) or without it (older form, T 0/3).
SelectionRead parseManual(std::string_view body, char on, DeviceSelection& out) {
    // Both callers have checked that body has at least three characters and ends in ";" and a
    // digit. out is filled before the UID is tested, so it also holds the refused text when the
    // result is Invalid.
    const char last = body.back();
    out.mode = DeviceSelection::Manual;
    out.channelUid = std::string(body.substr(0, body.size() - 2));
    out.termination = last == on;
    return isValidChannelUid(out.channelUid) ? SelectionRead::Valid : SelectionRead::Invalid;
}

}  // namespace

SelectionRead parseSelectionText(std::string_view text, DeviceSelection& out) {
    // A valid UID starts with an upper-case hex digit, so the older form without a prefix cannot
    // be mistaken for a versioned one.
    if (startsWith(text, "v3") || startsWith(text, "v4")) return parseVersioned(text, out);
    if (text == "v2;auto;0" || text == "v2;auto;1") {
        out.mode = DeviceSelection::Automatic;
        out.termination = text.back() == '1';
        return SelectionRead::Valid;
    }
    if (startsWith(text, "v2;manual;")) {
        // 13 is the 10-character prefix plus at least one UID character, ";" and the digit.
        if (text.size() < 13 || text[text.size() - 2] != ';' || (text.back() != '0' && text.back() != '1'))
            return SelectionRead::Invalid;
        return parseManual(text.substr(10), '1', out);
    }
    // The older form marks termination on with 3, not 1, so "<uid>;1" is refused here.
    if (text.size() < 3 || text[text.size() - 2] != ';' || (text.back() != '0' && text.back() != '3'))
        return SelectionRead::Invalid;
    return parseManual(text, '3', out);
}

bool parseSamplePoint(std::string_view text, uint32_t& value) {
    // Three digits at most keep v below 1000. Refusing a leading zero rules out both "0" and
    // "050". value is written only on success.
    if (text.empty() || text.size() > 3 || text[0] == '0') return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v < 1 || v > 100) return false;
    value = v;
    return true;
}

SelectionRead readSelection(DeviceSelection& out) {
    out = DeviceSelection{};
    SettingsKey key;
    switch (SettingsKey::openForQuery(kSettingsKeyPath, key)) {
        case StoreResult::Ok: break;
        case StoreResult::Missing: return SelectionRead::None;
        default: return SelectionRead::Unreadable;
    }
    char buffer[kSelectionBufferBytes];
    uint32_t type = 0;
    uint32_t size = 0;
    bool fromDevice = false;
    StoreResult result = key.query(kValueSelection, buffer, sizeof buffer, type, size);
    // Only a missing selection leads to the older value; one that is present but damaged is
    // reported, not bypassed.
    if (result == StoreResult::Missing) {
        fromDevice = true;
        result = key.query(kValueDevice, buffer, sizeof buffer, type, size);
    }
    key.close();
    if (result == StoreResult::Missing) return SelectionRead::None;
    // The size tests come first because buffer[size - 1] depends on them. The only NUL allowed is
    // the last byte, so the text cannot end early.
    if (result != StoreResult::Ok || type != platform::kTypeString || size == 0 || size > kSelectionBufferBytes ||
        buffer[size - 1] != '\0' || std::memchr(buffer, '\0', size - 1) != nullptr)
        return SelectionRead::Unreadable;
    const std::string_view text(buffer, size - 1);

    if (fromDevice) {
        if (!isValidChannelUid(text)) return SelectionRead::Invalid;
        bool termination = false;
        // The older value holds just the UID; its termination is a separate value named after that
        // UID.
        if (!readTermination(text, termination)) return SelectionRead::Invalid;
        out.mode = DeviceSelection::Manual;
        out.channelUid = std::string(text);
        out.termination = termination;
        return SelectionRead::Valid;
    }
    return parseSelectionText(text, out);
}

bool readTermination(std::string_view channelUid, bool& termination) {
    termination = false;
    if (!isValidChannelUid(channelUid)) return false;
    SettingsKey key;
    switch (SettingsKey::openForQuery(kSettingsKeyPath, key)) {
        case StoreResult::Ok: break;
        // No key, like no value below, means termination was never set: that is success with
        // termination off. A false return means the UID or the stored value is unusable.
        case StoreResult::Missing: return true;
        default: return false;
    }
    const std::string name = std::string(kValueTerminationPrefix) + std::string(channelUid);
    uint32_t value = 0;
    uint32_t type = 0;
    uint32_t size = 0;
    const StoreResult result = key.query(name.c_str(), &value, sizeof value, type, size);
    if (result == StoreResult::Missing) return true;
    if (result != StoreResult::Ok || type != platform::kTypeDword || size != 4) return false;
    // Stored little-endian, as the registry keeps a DWORD.
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    // The bytes 03 00 00 00 give 3 whatever the byte order of the machine.
    const uint32_t v = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    if (v == 0) return true;
    // Just 0 and 3 are accepted, the same pair as in the older text form; a stored 1 is refused.
    if (v == 3) {
        termination = true;
        return true;
    }
    return false;
}

bool terminationFor(std::string_view channelUid, bool& termination, const DeviceSelection* known) {
    termination = false;
    DeviceSelection read;
    if (known == nullptr) {
        const SelectionRead r = readSelection(read);
        // None is not a failure here: with nothing saved, the port's own termination value
        // decides.
        if (r == SelectionRead::Invalid || r == SelectionRead::Unreadable) return false;
        known = &read;
    }
    // The saved selection speaks only for its own port and takes precedence there. For another
    // port, or in automatic mode, the separate value is read.
    if (known->mode == DeviceSelection::Manual && known->channelUid == channelUid) {
        termination = known->termination;
        return true;
    }
    return readTermination(channelUid, termination);
}

std::string selectionText(const DeviceSelection& s) {
    std::string text;
    if (s.mode == DeviceSelection::Automatic) {
        text = "v2;auto";
    } else {
        text = s.samplePointsSet ? (s.canFd ? "v4;manual;" : "v3;manual;") : "v2;manual;";
        text += s.channelUid;
    }
    // Termination is written as 1 or 0 in every form, so automatic with termination on becomes
    // "v2;auto;1". The caller must not combine automatic mode with sample points: they would be
    // appended, and parseSelectionText does not accept such a text.
    text += s.termination ? ";1" : ";0";
    if (s.samplePointsSet) {
        text += ';';
        text += std::to_string(s.nominalSamplePoint);
        text += ';';
        text += std::to_string(s.dataSamplePoint);
    }
    return text;
}

bool writeSelection(const DeviceSelection& s) {
    if (s.mode == DeviceSelection::Manual) {
        if (!isValidChannelUid(s.channelUid)) return false;
    } else if (s.mode == DeviceSelection::Automatic) {
        if (!s.channelUid.empty()) return false;
    } else {
        return false;
    }
    // Only the v4 form records canFd, and it always carries sample points; without them the text
    // would be v2 and the flag would be lost.
    if (s.canFd && !s.samplePointsSet) return false;
    if (s.samplePointsSet && (s.mode != DeviceSelection::Manual || s.nominalSamplePoint < 1 ||
                              s.nominalSamplePoint > 100 || s.dataSamplePoint < 1 || s.dataSamplePoint > 100))
        return false;

    const auto sid = platform::currentUserSidText();
    if (!sid) return false;
    // Declared before key and so destroyed after it: the lock covers creating the key and setting
    // the value, up to the return.
    platform::SystemLock writerLock;
    // The SID gives each user a separate lock, and the Global prefix makes Windows share it across
    // that user's sessions. A timeout gives up without writing.
    if (!writerLock.acquire("Global\\QUARVIS.QVJ2534.Selection." + *sid, kSelectionLockTimeoutMs)) return false;

    const std::string text = selectionText(s);
    SettingsKey key;
    if (SettingsKey::createForWrite(kSettingsKeyPath, key) != StoreResult::Ok) return false;
    // The size includes the terminator, which readSelection insists on finding as the last byte.
    return key.setValue(kValueSelection, platform::kTypeString, text.c_str(),
                        static_cast<uint32_t>(text.size() + 1)) == StoreResult::Ok;
}

}  // namespace qvj
