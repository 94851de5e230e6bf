/*
 * Makes a client's calls on a J2534 library loaded into this process, with requests and answers
 * crossing in shared memory. run() checks the memory, loads the library, starts the slot threads
 * and then waits for the client to go. Each slot thread takes a request, has dispatch() rebuild
 * the arguments and call the library, stores the reply and signals it. Both sides touch a slot's
 * contents in turns, so contents are written before the signal is posted. Devices still open at
 * the end are closed first, which lets calls under way finish before the threads are joined.
 */
#include "host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "background_threads.h"
#include "data_area.h"
#include "export_table.h"
#include "spin.h"
#include "wire.h"

namespace qvj::bridge {

using namespace j2534;

namespace {

using wire::kPointer0, wire::kPointer1, wire::kPointer2, wire::kPointer3, wire::kVersionBytes;
// A client that is gone leaves calls inside the library; once its devices
// are closed they end, and the host waits this long for them.
constexpr auto kEndWait = std::chrono::seconds(3);

// What a slot's thread keeps between calls.
struct Scratch {
    std::vector<PASSTHRU_MSG> messages;
    std::vector<unsigned char> bytes;

    // Gives room for at least two messages, so the pointer is usable even for a count of 0. The
    // contents are whatever earlier calls left, and a later, larger request may move the array.
    PASSTHRU_MSG* messagesFor(uint32_t count) {
        if (messages.size() < std::max<size_t>(count, 2)) messages.resize(std::max<size_t>(count, 2));
        return messages.data();
    }
};

class Host {
public:
    explicit Host(platform::PeerLink& link)
        : link_(link),
          header_(reinterpret_cast<wire::Header*>(link.memory())),
          slots_(reinterpret_cast<wire::Slot*>(link.memory() + wire::kSlotsOffset)),
          data_(link.memory() + wire::kDataOffset) {}

    // Gives the program's exit code: 1 through refuse() before any thread was started, 0 once the
    // client has gone.
    int run() {
        // Counted before the library is loaded, so that threads the library starts stand out
        // against this number at the end.
        const long baseline = platform::threadCount();
        // The size is tested first: reading the magic needs memory that really reaches that far.
        if (link_.size() < wire::kMemoryBytes || header_->magic != wire::kMagic)
            return refuse("the shared memory is not the bridge's");
        if (header_->version != wire::kVersion || header_->slots != wire::kSlots ||
            header_->slotDataBytes != wire::kSlotDataBytes)
            return refuse("the client speaks bridge version " + std::to_string(header_->version) + ", this host " +
                          std::to_string(wire::kVersion) + ": install both from one release");
        // The length is bounded by the field, so a name that fills it without a terminator is
        // still read within it.
        const std::string library(header_->library, strnlen(header_->library, wire::kLibraryBytes));
        std::string reason;
        if (!platform::Module::load(platform::toNative(library), module_, reason))
            return refuse("cannot load it: " + reason);
        if (!bindExports(module_, library, exports_, reason)) return refuse(reason);

        header_->hostBits = uint32_t(sizeof(void*) * 8);
        header_->hostProcessId = platform::processId();
        startSlots();
        {
            // The thread is counted before it exists and under the lock its ended() takes, so the
            // count cannot fall before it has risen.
            std::lock_guard held(lock_);
            ++running_;
            threads_.emplace_back([this] {
                // More slots as the client's calls under way at once grow.
                while (link_.wait(wire::kSlotsWanted) == platform::PeerLink::Wait::Signalled) startSlots();
                ended();
            });
        }
        // The state and the fields above are set before the signal, since the client may look at
        // them as soon as it wakes.
        header_->hostState = wire::kReady;
        link_.post(wire::kHostReady);

        link_.waitUntilPeerGone();
        closeLeftOpen();
        // The slots' threads end with the client; the library's own (a log
        // writer finishing its session) get a moment too.
        bool allEnded;
        {
            std::unique_lock held(lock_);
            // The result is the condition's own value at the end: true also when the last thread
            // ends just as the time runs out.
            allEnded = threadEnded_.wait_for(held, kEndWait, [&] { return running_ == 0; });
        }
        // A call stuck inside the library must not meet its unloading.
        if (!allEnded) std::_Exit(0);
        // With running_ at 0 the thread that calls startSlots() has ended too, so nothing can be
        // added to the list any more. It is joined outside the lock, which ended() may still be
        // letting go of.
        std::vector<std::thread> threads;
        {
            std::lock_guard held(lock_);
            threads.swap(threads_);
        }
        for (std::thread& t : threads) t.join();
        platform::waitForBackgroundThreads(baseline, std::chrono::duration_cast<std::chrono::milliseconds>(kEndWait));
        return 0;
    }

private:
    // Answers through the same signal as success, so hostState is what tells the two apart. The
    // text is cut to leave room for its terminator and stands complete before state and signal.
    int refuse(const std::string& reason) {
        const size_t n = std::min<size_t>(reason.size(), wire::kReasonBytes - 1);
        std::memcpy(header_->reason, reason.data(), n);
        header_->reason[n] = '\0';
        header_->hostState = wire::kFailed;
        link_.post(wire::kHostReady);
        return 1;
    }

    // Threads for the slots the client uses and no thread serves yet.
    void startSlots() {
        // The client's process writes this number, hence the atomic read; the cap keeps each slot
        // index inside the shared memory. With served_ at 2 and 5 wanted, slots 2, 3 and 4 get
        // threads; a later wish for 3 starts none.
        const uint32_t wanted = std::min(std::atomic_ref<uint32_t>(header_->slotsInUse).load(), wire::kSlots);
        std::lock_guard held(lock_);
        for (; served_ < wanted; ++served_) {
            ++running_;
            // Copied because the loop moves served_ on, perhaps before the new thread has read it.
            const uint32_t slot = served_;
            threads_.emplace_back([this, slot] { serve(slot); });
        }
    }

    void ended() {
        std::lock_guard held(lock_);
        if (--running_ == 0) threadEnded_.notify_all();
    }

    // Runs on one thread per slot, so a slot's data area and scratch are used by one call at a
    // time, while calls in different slots run side by side in the library.
    void serve(uint32_t slot) {
        Scratch scratch;
        wire::Slot& s = slots_[slot];
        std::byte* data = data_ + size_t{slot} * wire::kSlotDataBytes;
        // After answering, the thread watches for the next request: a caller
        // reading in a loop is then served without a wake-up.
        Watcher watcher;
        for (;;) {
            const bool requested = watcher.await(
                [&] { return link_.take(wire::requestSignal(slot)); },
                [&] { return link_.wait(wire::requestSignal(slot)) == platform::PeerLink::Wait::Signalled; });
            if (!requested) break;
            // A private copy: the shared one could change while dispatch() works, and a count it
            // has checked must be the count it uses.
            const wire::Request request = s.request;
            wire::Reply reply{};
            dispatch(request, data, reply, scratch);
            // Asked on the thread that made the failing call and before its next one, so a library
            // that keeps its text by thread or overwrites it still gives the right one.
            if (reply.status != STATUS_NOERROR) (void)exports_.PassThruGetLastError(reply.text);
            s.reply = reply;
            link_.post(wire::replySignal(slot));
        }
        ended();
    }

    // The bits in r.given say which pointers the caller passed. An absent one reaches the library
    // as null, so the library itself decides how to answer it.
    void dispatch(const wire::Request& r, std::byte* data, wire::Reply& reply, Scratch& scratch) {
        const size_t given = std::min<size_t>(r.dataBytes, wire::kSlotDataBytes);
        const bool p0 = r.given & kPointer0, p1 = r.given & kPointer1, p2 = r.given & kPointer2,
                   p3 = r.given & kPointer3;
        switch (r.function) {
            case wire::kOpen:
            {
                // The name ends within what was given, or is cut there.
                char name[wire::kNameBytes] = {};
                std::memcpy(name, data, std::min<size_t>(given, sizeof name - 1));
                uint32_t id = 0;
                reply.status = exports_.PassThruOpen(p0 ? name : nullptr, p1 ? &id : nullptr);
                reply.value[0] = id;
                if (reply.status == STATUS_NOERROR) {
                    // Taken only after the library has returned, so a slow open does not hold up
                    // other slots. The ID is noted for closeLeftOpen().
                    std::lock_guard held(lock_);
                    devices_.insert(id);
                }
                return;
            }
            case wire::kClose:
                reply.status = exports_.PassThruClose(r.arg[0]);
                // A device whose close failed stays in the set and is tried again when the client
                // is gone.
                if (reply.status == STATUS_NOERROR) {
                    std::lock_guard held(lock_);
                    devices_.erase(r.arg[0]);
                }
                return;
            case wire::kConnect:
                reply.status = exports_.PassThruConnect(r.arg[0], r.arg[1], r.arg[2], r.arg[3],
                                                        p0 ? &reply.value[0] : nullptr);
                return;
            case wire::kDisconnect: reply.status = exports_.PassThruDisconnect(r.arg[0]); return;
            case wire::kReadMsgs:
            {
                // The count is capped before it sizes the array. Below, no more than this is
                // packed even if the library reports more: with 10 wanted and 12 reported, at most
                // 10 are read.
                const uint32_t wanted = std::min(r.arg[1], wire::kMaxMessages);
                PASSTHRU_MSG* messages = scratch.messagesFor(wanted);
                uint32_t count = wanted;
                reply.status = exports_.PassThruReadMsgs(r.arg[0], p0 ? messages : nullptr, p1 ? &count : nullptr,
                                                         r.arg[2]);
                DataWriter writer(data, wire::kSlotDataBytes);
                uint32_t packed = 0;
                while (packed < std::min(count, wanted) && writer.putMessage(messages[packed])) ++packed;
                // Reports what was packed, whatever the status, so messages that arrived before a
                // timeout cross along with it.
                reply.value[0] = packed;
                reply.dataBytes = uint32_t(writer.used());
                return;
            }
            case wire::kWriteMsgs:
            {
                DataReader reader(data, given);
                const uint32_t sent = std::min(r.arg[1], wire::kMaxMessages);
                PASSTHRU_MSG* messages = scratch.messagesFor(sent);
                // Counts the messages that really unpack, so the library is not told of more than
                // there are: 5 announced with 3 in the data gives 3. The library may then change
                // the count, and that goes back.
                uint32_t count = 0;
                while (count < sent && reader.getMessage(messages[count])) ++count;
                reply.status = exports_.PassThruWriteMsgs(r.arg[0], p0 ? messages : nullptr, p1 ? &count : nullptr,
                                                          r.arg[2]);
                reply.value[0] = count;
                return;
            }
            case wire::kStartPeriodicMsg:
            {
                DataReader reader(data, given);
                PASSTHRU_MSG* message = scratch.messagesFor(1);
                // A message that does not unpack is passed as null, not as leftovers of an earlier
                // call.
                const bool have = p0 && reader.getMessage(*message);
                reply.status = exports_.PassThruStartPeriodicMsg(r.arg[0], have ? message : nullptr,
                                                                 p1 ? &reply.value[0] : nullptr, r.arg[1]);
                return;
            }
            case wire::kStopPeriodicMsg: reply.status = exports_.PassThruStopPeriodicMsg(r.arg[0], r.arg[1]); return;
            case wire::kStartMsgFilter:
            {
                DataReader reader(data, given);
                PASSTHRU_MSG* messages = scratch.messagesFor(3);
                // Absent messages take no room in the data. With a mask and a flow control message
                // but no pattern, the second one packed goes to messages[2], and in[1] stays null.
                const PASSTHRU_MSG* in[3] = {};
                const bool wanted[3] = {p0, p1, p2};
                for (int i = 0; i < 3; ++i)
                    if (wanted[i] && reader.getMessage(messages[i])) in[i] = &messages[i];
                reply.status = exports_.PassThruStartMsgFilter(r.arg[0], r.arg[1], in[0], in[1], in[2],
                                                               p3 ? &reply.value[0] : nullptr);
                return;
            }
            case wire::kStopMsgFilter: reply.status = exports_.PassThruStopMsgFilter(r.arg[0], r.arg[1]); return;
            case wire::kSetProgrammingVoltage:
                reply.status = exports_.PassThruSetProgrammingVoltage(r.arg[0], r.arg[1], r.arg[2]);
                return;
            case wire::kReadVersion:
            {
                char texts[3][kVersionBytes] = {};
                reply.status = exports_.PassThruReadVersion(r.arg[0], p0 ? texts[0] : nullptr,
                                                            p1 ? texts[1] : nullptr, p2 ? texts[2] : nullptr);
                // Ends each text even if the library filled its buffer. The three lie at fixed
                // distances, so each is found whether or not the others were asked for.
                for (auto& t : texts) t[kVersionBytes - 1] = '\0';
                std::memcpy(data, texts, sizeof texts);
                reply.dataBytes = sizeof texts;
                return;
            }
            case wire::kIoctl: ioctl(r, data, given, reply, scratch); return;
            default: reply.status = ERR_NOT_SUPPORTED; return;
        }
    }

    void ioctl(const wire::Request& r, std::byte* data, size_t given, wire::Reply& reply, Scratch& scratch) {
        const bool p0 = r.given & kPointer0, p1 = r.given & kPointer1;
        const uint32_t channel = r.arg[0], id = r.arg[1];
        switch (wire::ioctlShape(id)) {
            case wire::kConfigList:
            case wire::kParamList:
            case wire::kBytesIn:
            case wire::kBytesInOut:
            {
                const wire::IoctlShape shape = wire::ioctlShape(id);
                const size_t size = shape == wire::kConfigList ? sizeof(SCONFIG) : shape == wire::kParamList ? sizeof(SPARAM) : 1;
                // The count is kept even when the elements are missing, so the library sees the
                // caller's count beside a null array. Three SCONFIG of 8 bytes need 24 given bytes
                // to be used.
                const uint32_t count = r.arg[wire::kListArgCount];
                const bool elements = r.arg[wire::kListArgElements] != 0 && size_t{count} * size <= given;
                // The elements are worked on where they lie, as the caller's array would be.
                SBYTE_ARRAY list{count, elements ? reinterpret_cast<uint8_t*>(data) : nullptr};
                // One header type stands in for all three lists; this stops the build should their
                // sizes ever differ.
                static_assert(sizeof(SBYTE_ARRAY) == sizeof(SCONFIG_LIST) && sizeof(SBYTE_ARRAY) == sizeof(SPARAM_LIST));
                SBYTE_ARRAY output{};
                if (shape == wire::kBytesInOut) {
                    // Input and output share no bytes: the input moves aside.
                    scratch.bytes.assign(reinterpret_cast<unsigned char*>(data),
                                         reinterpret_cast<unsigned char*>(data) + (elements ? count : 0));
                    list.BytePtr = elements ? scratch.bytes.data() : nullptr;
                    // The room offered to the library is the caller's, but no more than the slot's
                    // data area, where the output is written directly.
                    output.NumOfBytes = std::min<uint32_t>(r.arg[wire::kBytesArgCapacity], wire::kSlotDataBytes);
                    output.BytePtr = reinterpret_cast<uint8_t*>(data);
                }
                reply.status = exports_.PassThruIoctl(channel, id, p0 ? &list : nullptr,
                                                      shape == wire::kBytesInOut && p1 ? &output : nullptr);
                if (shape == wire::kBytesInOut) {
                    // The library sets this number itself, so it is capped again before it is used
                    // as a length.
                    reply.value[0] = std::min<uint32_t>(output.NumOfBytes, wire::kSlotDataBytes);
                    reply.dataBytes = reply.value[0];
                } else if (shape != wire::kBytesIn && elements) {
                    // SCONFIG and SPARAM elements were changed in place, so sending them back
                    // needs only their length. Plain input bytes are not returned.
                    reply.dataBytes = uint32_t(size_t{count} * size);
                }
                return;
            }
            case wire::kValueOut:
                reply.status = exports_.PassThruIoctl(channel, id, nullptr, p1 ? &reply.value[0] : nullptr);
                return;
            case wire::kMessageInOut:
            {
                DataReader reader(data, given);
                PASSTHRU_MSG* messages = scratch.messagesFor(2);
                const bool have = p0 && reader.getMessage(messages[0]);
                // Scratch still holds an earlier call's message; cleared, it cannot be returned as
                // this call's output if the library writes nothing.
                std::memset(&messages[1], 0, sizeof messages[1]);
                reply.status = exports_.PassThruIoctl(channel, id, have ? &messages[0] : nullptr,
                                                      p1 ? &messages[1] : nullptr);
                DataWriter writer(data, wire::kSlotDataBytes);
                if (p1 && writer.putMessage(messages[1])) reply.dataBytes = uint32_t(writer.used());
                return;
            }
            case wire::kNoData:
            case wire::kUnknown: reply.status = exports_.PassThruIoctl(channel, id, nullptr, nullptr); return;
        }
    }

    // The client is gone: its devices close, which ends what runs on them.
    void closeLeftOpen() {
        std::set<uint32_t> left;
        {
            std::lock_guard held(lock_);
            // The IDs are taken out under the lock, but closed without it: slot threads need lock_
            // to finish an open or close and to end, and the library may wait for them.
            left.swap(devices_);
        }
        for (const uint32_t id : left) (void)exports_.PassThruClose(id);
    }

    platform::PeerLink& link_;
    // These three point into the link's memory, which this class does not own, so the link must
    // outlive it.
    wire::Header* header_;
    wire::Slot* slots_;
    std::byte* data_;
    // The functions in exports_ come from this module and can be called only while it is loaded.
    platform::Module module_;
    ExportTable exports_;

    std::mutex lock_;
    std::condition_variable threadEnded_;
    std::set<uint32_t> devices_;         // guarded by lock_
    // Includes the thread that waits for more slots: 3 served slots make 4.
    int running_ = 0;                    // threads not ended; guarded by lock_
    uint32_t served_ = 0;                // slots with a thread; guarded by lock_
    std::vector<std::thread> threads_;   // guarded by lock_
};

}  // namespace

int serveClient(platform::PeerLink& link) {
    Host host(link);
    return host.run();
}

}  // namespace qvj::bridge
