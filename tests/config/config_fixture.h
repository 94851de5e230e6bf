// Configuration and capability lists of a channel.
#pragma once

#include <vector>

#include "channel_fixture.h"
#include "configuration.h"
#include "protocol.h"

namespace qvj::test {

// Lets tests read a channel's parameters through the provider's GET_CONFIG call.
class ConfigTest : public ChannelTest {
protected:
    // `value` is set even when the call fails; 0xFEED then shows that the provider wrote nothing.
    // The caller must check the returned status.
    uint32_t getConfig(uint32_t channel, uint32_t parameter, uint32_t& value) {
        SCONFIG element{parameter, 0xFEEDu};
        SCONFIG_LIST list{1, &element};
        const uint32_t s = provider().PassThruIoctl(channel, GET_CONFIG, &list, nullptr);
        value = element.Value;
        return s;
    }
    // For reads that must succeed: a failure is reported with the provider's last error, but the
    // test goes on.
    uint32_t get(uint32_t channel, uint32_t parameter) {
        uint32_t value = 0;
        EXPECT_EQ(getConfig(channel, parameter, value), STATUS_NOERROR) << lastError();
        return value;
    }
};

}  // namespace qvj::test
