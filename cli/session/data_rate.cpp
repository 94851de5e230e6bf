/*
 * Keeps a data rate per port in the settings store, as a DWORD named by a prefix plus the port's
 * UID, and chooses between option, stored value and default in that order.
 */
#include "data_rate.h"

#include "channel_info.h"
#include "platform.h"
#include "selection_store.h"

namespace qvj::client {
namespace {

constexpr const char* kValuePrefix = "ClientDataPhaseRate_";

}  // namespace

std::optional<uint32_t> savedDataPhaseRate(const std::string& portUid) {
    // The UID becomes part of the value's name, so it is checked before the store is opened.
    if (!isValidChannelUid(portUid)) return std::nullopt;
    platform::SettingsKey key;
    if (platform::SettingsKey::openForQuery(kSettingsKeyPath, key) != platform::StoreResult::Ok) return std::nullopt;
    const std::string name = kValuePrefix + portUid;
    uint32_t value = 0, type = 0, size = 0;
    // A wrong type or size, or a rate of zero, counts as nothing saved, so dataPhaseRateFor goes
    // on to the default.
    if (key.query(name.c_str(), &value, sizeof value, type, size) != platform::StoreResult::Ok ||
        type != platform::kTypeDword || size != sizeof value || value == 0)
        return std::nullopt;
    return value;
}

bool saveDataPhaseRate(const std::string& portUid, uint32_t rate) {
    if (!isValidChannelUid(portUid)) return false;
    platform::SettingsKey key;
    if (platform::SettingsKey::createForWrite(kSettingsKeyPath, key) != platform::StoreResult::Ok) return false;
    const std::string name = kValuePrefix + portUid;
    return key.setValue(name.c_str(), platform::kTypeDword, &rate, sizeof rate) == platform::StoreResult::Ok;
}

uint32_t dataPhaseRateFor(const Options& o, const std::string& portUid) {
    // A rate given as an option skips the store altogether.
    if (o.dataRate) return *o.dataRate;
    return savedDataPhaseRate(portUid).value_or(kDefaultDataPhaseRate);
}

}  // namespace qvj::client
