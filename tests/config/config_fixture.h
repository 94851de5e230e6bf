// SCONFIG_LIST / SPARAM_LIST as the provider reads them: byte-packed headers.
#pragma once

#include <vector>

#include "channel_fixture.h"
#include "configuration.h"
#include "protocol.h"

namespace qvj::test {

#pragma pack(push, 1)
template <typename Element>
struct PackedList {
    uint32_t count;
    Element* elements;
};
#pragma pack(pop)

class ConfigTest : public ChannelTest {
protected:
    uint32_t setConfig(uint32_t channel, std::vector<SCONFIG> params) {
        PackedList<SCONFIG> list{static_cast<uint32_t>(params.size()), params.data()};
        return provider().PassThruIoctl(channel, SET_CONFIG, &list, nullptr);
    }
    uint32_t getConfig(uint32_t channel, uint32_t parameter, uint32_t& value) {
        SCONFIG element{parameter, 0xFEEDu};
        PackedList<SCONFIG> list{1, &element};
        const uint32_t s = provider().PassThruIoctl(channel, GET_CONFIG, &list, nullptr);
        value = element.Value;
        return s;
    }
    uint32_t get(uint32_t channel, uint32_t parameter) {
        uint32_t value = 0;
        EXPECT_EQ(getConfig(channel, parameter, value), STATUS_NOERROR) << lastError();
        return value;
    }
};

}  // namespace qvj::test
