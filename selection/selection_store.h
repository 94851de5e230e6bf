// The user's saved choice of port, termination and sample points, kept in the
// per-user settings store and shared by the core and the configuration tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvj {

inline constexpr const char* kSettingsKeyPath = "Software\\QUARVIS\\J2534";
inline constexpr const char* kValueSelection = "Selection";
inline constexpr const char* kValueDevice = "Device";
inline constexpr const char* kValueTerminationPrefix = "Termination_";

struct DeviceSelection {
    enum Mode : uint32_t { Automatic = 0, Manual = 1 };
    uint32_t mode = Automatic;
    std::string channelUid;
    bool termination = false;
    bool samplePointsSet = false;
    bool canFd = false;
    uint32_t nominalSamplePoint = 75;
    uint32_t dataSamplePoint = 80;
};

enum class SelectionRead : uint32_t { None = 0, Valid = 1, Invalid = 2, Unreadable = 3 };

SelectionRead readSelection(DeviceSelection& out);
[[nodiscard]] bool writeSelection(const DeviceSelection& selection);
[[nodiscard]] bool readTermination(std::string_view channelUid, bool& termination);
// `known` is an already-read selection, or nullptr to read it now.
[[nodiscard]] bool terminationFor(std::string_view channelUid, bool& termination,
                                  const DeviceSelection* known = nullptr);
[[nodiscard]] bool parseSamplePoint(std::string_view text, uint32_t& value);

// A stored selection text in any of the forms the store has held.
SelectionRead parseSelectionText(std::string_view text, DeviceSelection& out);

// The text writeSelection stores for a record (the record must be valid).
std::string selectionText(const DeviceSelection& selection);

// How long a writer waits for another writer of the same user.
inline constexpr uint32_t kSelectionLockTimeoutMs = 5000;

}  // namespace qvj
