// One open adapter port: a J2534 device of this provider.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "native_api.h"
#include "platform.h"

namespace qvj {

namespace diagnostic {
class Sink;
}
class Channel;

struct Device {
    // The claim on a physical adapter, shared by the ports of it open in this
    // process; other processes stay off the adapter while any share lives.
    struct Lease {
        platform::SystemClaim claim;
    };

    uint32_t id = 0;
    ChannelInfo info{};
    QvHandle handle = nullptr;
    bool termination = false;
    bool samplePointsSet = false;
    bool canFd = false;
    uint32_t nominalSamplePoint = 75;
    uint32_t dataSamplePoint = 80;
    platform::Module modulePin;  // keeps the core loaded while the device is open
    std::atomic<bool> closing{false};
    std::atomic<bool> connectionLost{false};  // never clears
    std::mutex lock;                          // guards channel and connect/disconnect/close
    std::shared_ptr<Channel> channel;
    std::shared_ptr<Lease> lease;  // guarded by the provider lock; given up by the close
    std::shared_ptr<diagnostic::Sink> sink;
    // Members are destroyed in reverse order: sink, lease, channel, then the lock.
};

inline constexpr const char* kDeviceMutexPrefix = "Global\\QUARVIS.QVJ2534.Device.";
// Refusals of what stands where an adapter's lock file belongs (POSIX).
inline constexpr const char* kTextLockNotAFile = "The adapter's lock file is not a regular file; remove it";
inline constexpr const char* kTextLockFolderUnsafe = "The lock folder is not the user's own or others may write to it";

}  // namespace qvj
