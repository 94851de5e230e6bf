// Closing while other threads are still inside calls on the device: the claim
// ends when PassThruClose returns, and a late call answers as for a device
// being closed, never as for a lost connection or another process.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "device.h"
#include "failure.h"
#include "j2534/j2534.h"
#include "provider_fixture.h"

namespace qvj::test {
namespace {

using namespace j2534;

// What the threads inside calls answered, with texts, for one look at the end.
class Answers {
public:
    void note(uint32_t status, const std::string& text) {
        std::lock_guard guard(mutex_);
        seen_.insert(std::to_string(status) + " " + text);
    }
    std::set<std::string> seen() {
        std::lock_guard guard(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::set<std::string> seen_;
};

// The answers of a device being closed; ReadVersion and the device-level
// IOCTLs say "Device is disconnected" then.
bool expectedDuringClose(uint32_t status, const std::string& text) {
    if (status == ERR_DEVICE_NOT_CONNECTED) return text == "Device is disconnected";
    return status == ERR_INVALID_CHANNEL_ID || status == ERR_INVALID_DEVICE_ID;
}

using CloseRace = ProviderTest;

// 1,000 rounds: a reader, a writer and a version query are inside calls while
// the device closes; the port is opened again the moment the close returns.
TEST_F(CloseRace, ReopenRightAfterCloseWhileThreadsAreInsideCalls) {
    constexpr int kRounds = 1000;
    const std::string name = uid(0);
    Answers answers;
    uint32_t device = 0;
    ASSERT_EQ(provider().PassThruOpen(name.c_str(), &device), STATUS_NOERROR) << lastError();
    for (int round = 0; round < kRounds; ++round) {
        uint32_t channel = 0;
        ASSERT_EQ(provider().PassThruConnect(device, CAN, 0, 500000, &channel), STATUS_NOERROR) << lastError();
        std::atomic<bool> started{false};
        std::vector<std::thread> inside;
        inside.emplace_back([&, channel] {
            PASSTHRU_MSG m{};
            for (bool first = true;; first = false) {
                uint32_t count = 1;
                if (first) started = true;
                const uint32_t s = provider().PassThruReadMsgs(channel, &m, &count, 20);
                if (s != STATUS_NOERROR && s != ERR_BUFFER_EMPTY && s != ERR_TIMEOUT) {
                    answers.note(s, provider().lastError());
                    return;
                }
            }
        });
        inside.emplace_back([&, channel] {
            PASSTHRU_MSG m{};
            m.ProtocolID = CAN;
            m.DataSize = 4;
            m.Data[3] = 0x42;
            for (;;) {
                uint32_t count = 1;
                const uint32_t s = provider().PassThruWriteMsgs(channel, &m, &count, 20);
                if (s != STATUS_NOERROR && s != ERR_TIMEOUT) {
                    answers.note(s, provider().lastError());
                    return;
                }
            }
        });
        inside.emplace_back([&, device] {
            char firmware[80], library[80], api[80];
            for (;;) {
                const uint32_t s = provider().PassThruReadVersion(device, firmware, library, api);
                if (s != STATUS_NOERROR) {
                    answers.note(s, provider().lastError());
                    return;
                }
            }
        });
        while (!started) std::this_thread::yield();

        ASSERT_EQ(provider().PassThruClose(device), STATUS_NOERROR) << lastError();
        const uint32_t reopened = provider().PassThruOpen(name.c_str(), &device);
        for (auto& t : inside) t.join();
        ASSERT_EQ(reopened, STATUS_NOERROR) << "round " << round << ": " << lastError();
    }
    ASSERT_EQ(provider().PassThruClose(device), STATUS_NOERROR);

    for (const std::string& answer : answers.seen()) {
        const size_t space = answer.find(' ');
        EXPECT_TRUE(expectedDuringClose(static_cast<uint32_t>(std::stoul(answer)), answer.substr(space + 1))) << answer;
    }
}

// The state a late call finds when the close has already dropped the device
// object: its channel still lives in the caller's hands, the device does not.
TEST(CloseRaceState, ChannelWhoseDeviceIsGoneReadsAsDisconnected) {
    auto device = std::make_shared<Device>();
    auto channel = std::make_shared<Channel>(CAN, 0);
    channel->device = device;
    device.reset();
    EXPECT_EQ(checkChannelUsable(*channel, channel->device.lock().get()), ERR_INVALID_CHANNEL_ID);
    EXPECT_STREQ(lastErrorText(), "Channel is disconnected");
}

}  // namespace
}  // namespace qvj::test
