#include "client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "data_area.h"
#include "last_error.h"

namespace qvj::bridge {

using namespace j2534;

namespace {

// A host starts in tens of milliseconds; a 32-bit one under user-mode
// emulation takes about a minute. The wait ends at once when it dies.
constexpr uint32_t kStartWaitMs = 180000;
// Let go of, a host closes what was left open and ends; not waited for longer.
constexpr uint32_t kLetGoWaitMs = 5000;
// After posting a request the caller watches for the reply this long before
// it sleeps: a short call (a read with nothing waiting, a write queued) is
// answered within it, and the host's wake-up of the caller is saved.
constexpr uint64_t kReplySpinNs = 20000;

constexpr uint32_t kPointer0 = 1, kPointer1 = 2, kPointer2 = 4, kPointer3 = 8;
constexpr uint32_t kVersionBytes = 80;

// The caller's arguments, in the words of a provider.
const char* const kTextName = "Device name is not readable";
const char* const kTextReadBuffer = "Inaccessible read message buffer";
const char* const kTextReadExtent = "Read message extent overflows address space";
const char* const kTextWriteBuffer = "Inaccessible write message buffer";
const char* const kTextVersionBuffer = "Missing version buffers";
const char* const kTextIoctlOutput = "Inaccessible IOCTL output";
// The bridge's own limit.
const char* const kTextTooLong = "the list is longer than the bridge carries in one call";

// An output the caller gave that can be written: zeroed first, as a provider
// does; anything else crosses as NULL and the provider answers it.
bool writableOutput(uint32_t* p) {
    const uint32_t zero = 0;
    return p != nullptr && platform::guardedWrite(p, &zero, sizeof zero);
}

// A text buffer the caller gave that can be written (its bytes kept).
bool writableText(char* p) {
    char copy[kVersionBytes];
    return p != nullptr && platform::guardedRead(copy, p, sizeof copy) && platform::guardedWrite(p, copy, sizeof copy);
}

bool extentOverflows(const void* base, uint32_t count) {
    const auto start = reinterpret_cast<uintptr_t>(base);
    return uint64_t(count) * sizeof(PASSTHRU_MSG) > UINTPTR_MAX - start;
}

// Whether a byte of caller memory can be written (it is written back as it was).
bool writableByte(void* p) {
    unsigned char byte;
    return platform::guardedRead(&byte, p, 1) && platform::guardedWrite(p, &byte, 1);
}

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

std::string fileNameOf(const platform::NativeString& path) {
    const std::string text = platform::toUtf8(path).value_or("?");
    const size_t cut = text.find_last_of("\\/");
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

}  // namespace

// ---------------------------------------------------------------- start and end

std::shared_ptr<Client> Client::start(const platform::NativeString& host, const platform::NativeString& library,
                                      std::string& error) {
    std::shared_ptr<Client> c(new Client());
    const std::string shownHost = platform::toUtf8(host).value_or("?");
    c->hostName_ = fileNameOf(host);
    const auto libraryText = platform::toUtf8(library);
    if (!libraryText || libraryText->size() >= wire::kLibraryBytes) {
        error = "the library's path is not valid text or longer than the bridge carries";
        return nullptr;
    }
    std::string why;
    if (!c->link_.create(wire::kMemoryBytes, wire::kSignals, why)) {
        error = "bridge host " + shownHost + ": " + why;
        return nullptr;
    }
    c->header_ = reinterpret_cast<wire::Header*>(c->link_.memory());
    c->slots_ = reinterpret_cast<wire::Slot*>(c->link_.memory() + wire::kSlotsOffset);
    c->data_ = c->link_.memory() + wire::kDataOffset;
    c->header_->magic = wire::kMagic;
    c->header_->version = wire::kVersion;
    c->header_->slots = wire::kSlots;
    c->header_->slotDataBytes = wire::kSlotDataBytes;
    c->header_->slotsInUse = c->slotsInUse_;
    std::memcpy(c->header_->library, libraryText->c_str(), libraryText->size() + 1);
    if (!c->link_.launch(host, why)) {
        error = why;
        return nullptr;
    }
    switch (c->link_.wait(wire::kHostReady, kStartWaitMs)) {
        case platform::PeerLink::Wait::Signalled: break;
        case platform::PeerLink::Wait::TimedOut:
            error = "the bridge host " + shownHost + " did not answer within " + std::to_string(kStartWaitMs / 1000) +
                    " s";
            return nullptr;
        case platform::PeerLink::Wait::PeerGone:
            error = "the bridge host " + shownHost + " ended at its start (" + c->link_.peerEnd() + ")";
            return nullptr;
    }
    if (c->header_->hostState != wire::kReady) {
        const std::string reason(c->header_->reason, strnlen(c->header_->reason, wire::kReasonBytes));
        error = "the bridge host " + c->hostName_ + " cannot serve " + *libraryText + ": " + reason;
        return nullptr;
    }
    return c;
}

Client::~Client() { link_.close(kLetGoWaitMs); }

uint32_t Client::failGone() const {
    return failBridge(ERR_DEVICE_NOT_CONNECTED, "host " + hostName_ + " ended (" + link_.peerEnd() + ")");
}

// ---------------------------------------------------------------- slots

uint32_t Client::takeSlot() {
    static_assert(wire::kSlots == 64, "a bit per slot");
    std::unique_lock held(slotLock_);
    // More calls under way than slots: the next waits for one to finish.
    slotFreed_.wait(held, [&] { return ~busySlots_ != 0; });
    const uint32_t index = uint32_t(__builtin_ctzll(~busySlots_));
    busySlots_ |= uint64_t{1} << index;
    if (index >= slotsInUse_) {
        // The host starts a thread for it; the request waits for that thread.
        slotsInUse_ = index + 1;
        std::atomic_ref<uint32_t>(header_->slotsInUse).store(slotsInUse_);
        link_.post(wire::kSlotsWanted);
    }
    return index;
}

void Client::giveSlot(uint32_t index) {
    {
        std::lock_guard held(slotLock_);
        busySlots_ &= ~(uint64_t{1} << index);
    }
    slotFreed_.notify_all();
}

Client::Call::Call(Client& client, uint32_t function)
    : client_(client),
      index_(client.takeSlot()),
      slot_(&client.slots_[index_]),
      data_(client.data_ + size_t{index_} * wire::kSlotDataBytes) {
    slot_->request = wire::Request{};
    slot_->request.function = function;
}

Client::Call::~Call() { client_.giveSlot(index_); }

bool Client::Call::exchange() {
    platform::PeerLink& link = client_.link_;
    link.post(wire::requestSignal(index_));
    const uint64_t until = platform::monotonicNs() + kReplySpinNs;
    do {
        if (link.take(wire::replySignal(index_))) return true;
        cpuRelax();
    } while (platform::monotonicNs() < until);
    return link.wait(wire::replySignal(index_)) == platform::PeerLink::Wait::Signalled;
}

uint32_t Client::Call::finish() const {
    const wire::Reply& r = slot_->reply;
    if (r.status != STATUS_NOERROR) {
        char text[wire::kTextBytes];
        const size_t n = strnlen(r.text, sizeof text - 1);
        std::memcpy(text, r.text, n);
        text[n] = '\0';
        setLastError(text);
    }
    return r.status;
}

// ---------------------------------------------------------------- devices

uint32_t Client::open(const void* pName, uint32_t* pDeviceID, uint32_t& remote) {
    Call call(*this, wire::kOpen);
    wire::Request& r = call.request();
    if (pName != nullptr) {
        std::string name;
        if (!platform::guardedReadText(static_cast<const char*>(pName), wire::kNameBytes - 1, name))
            return failArgument(ERR_NULL_PARAMETER, kTextName);
        std::memcpy(call.data(), name.c_str(), name.size() + 1);
        r.dataBytes = uint32_t(name.size() + 1);
        r.given |= kPointer0;
    }
    if (writableOutput(pDeviceID)) r.given |= kPointer1;
    if (!call.exchange()) return failGone();
    remote = call.reply().value[0];
    return call.finish();
}

uint32_t Client::close(uint32_t deviceId) {
    Call call(*this, wire::kClose);
    call.request().arg[0] = deviceId;
    return call.exchange() ? call.finish() : failGone();
}

uint32_t Client::setProgrammingVoltage(uint32_t deviceId, uint32_t pinNumber, uint32_t voltage) {
    Call call(*this, wire::kSetProgrammingVoltage);
    call.request().arg[0] = deviceId;
    call.request().arg[1] = pinNumber;
    call.request().arg[2] = voltage;
    return call.exchange() ? call.finish() : failGone();
}

uint32_t Client::readVersion(uint32_t deviceId, char* pFirmwareVersion, char* pDllVersion, char* pApiVersion) {
    Call call(*this, wire::kReadVersion);
    wire::Request& r = call.request();
    r.arg[0] = deviceId;
    char* const buffers[3] = {pFirmwareVersion, pDllVersion, pApiVersion};
    for (uint32_t i = 0; i < 3; ++i)
        if (writableText(buffers[i])) r.given |= 1u << i;
    if (!call.exchange()) return failGone();
    const uint32_t status = call.finish();
    if (status != STATUS_NOERROR) return status;
    const wire::Reply& a = call.reply();
    for (uint32_t i = 0; i < 3; ++i) {
        if (a.dataBytes < (i + 1) * kVersionBytes) return failBridge(ERR_FAILED, "the host's answer is short");
        const char* text = reinterpret_cast<const char*>(call.data()) + i * kVersionBytes;
        if (!platform::guardedWrite(buffers[i], text, strnlen(text, kVersionBytes - 1) + 1))
            return failArgument(ERR_NULL_PARAMETER, kTextVersionBuffer);
    }
    return status;
}

// ---------------------------------------------------------------- channels

uint32_t Client::connect(uint32_t deviceId, uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                         uint32_t* pChannelID, uint32_t& remote) {
    Call call(*this, wire::kConnect);
    wire::Request& r = call.request();
    r.arg[0] = deviceId;
    r.arg[1] = protocolId;
    r.arg[2] = flags;
    r.arg[3] = baudRate;
    if (writableOutput(pChannelID)) r.given |= kPointer0;
    if (!call.exchange()) return failGone();
    remote = call.reply().value[0];
    return call.finish();
}

uint32_t Client::disconnect(uint32_t channelId) {
    Call call(*this, wire::kDisconnect);
    call.request().arg[0] = channelId;
    return call.exchange() ? call.finish() : failGone();
}

uint32_t Client::readMsgs(uint32_t channelId, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout) {
    Call call(*this, wire::kReadMsgs);
    wire::Request& r = call.request();
    uint32_t wanted = 0;
    const uint32_t zero = 0;
    const bool countUsable = pNumMsgs != nullptr && platform::guardedRead(&wanted, pNumMsgs, sizeof wanted) &&
                             platform::guardedWrite(pNumMsgs, &zero, sizeof zero);
    // What the host reads is taken from the provider's queue: a buffer that
    // cannot hold it is found out first, where the provider would refuse it.
    // The provider then checks the rest on a read of nothing.
    const char* refused = nullptr;
    if (pMsg != nullptr && wanted != 0) {
        auto* bytes = reinterpret_cast<unsigned char*>(pMsg);
        if (extentOverflows(pMsg, wanted))
            refused = kTextReadExtent;
        else if (!writableByte(bytes) || !writableByte(bytes + size_t{wanted} * sizeof(PASSTHRU_MSG) - 1))
            refused = kTextReadBuffer;
    }
    // The slot holds what the host read until it is copied here: a read asks
    // for no more than fits it.
    wanted = refused != nullptr ? 0 : std::min(wanted, wire::kMaxMessages);
    if (pMsg != nullptr) r.given |= kPointer0;
    if (countUsable) r.given |= kPointer1;
    r.arg[0] = channelId;
    r.arg[1] = wanted;
    r.arg[2] = timeout;
    if (!call.exchange()) return failGone();
    const uint32_t status = call.finish();
    if (refused != nullptr && status == STATUS_NOERROR) return failArgument(ERR_NULL_PARAMETER, refused);
    const wire::Reply& a = call.reply();
    const uint32_t count = std::min(a.value[0], wanted);
    DataReader reader(call.data(), std::min<size_t>(a.dataBytes, wire::kSlotDataBytes));
    uint32_t delivered = 0;
    for (; delivered < count; ++delivered) {
        const wire::MessageHead* head = nullptr;
        const std::byte* bytes = nullptr;
        uint32_t carried = 0;
        if (!reader.nextMessage(head, bytes, carried)) break;
        // Byte addressing: the caller's array may sit at any address.
        auto* target = reinterpret_cast<unsigned char*>(pMsg) + size_t{delivered} * sizeof(PASSTHRU_MSG);
        if (!platform::guardedWrite(target, head, sizeof *head) ||
            !platform::guardedWrite(target + sizeof *head, bytes, carried)) {
            if (countUsable) (void)platform::guardedWrite(pNumMsgs, &delivered, sizeof delivered);
            return failArgument(ERR_NULL_PARAMETER, kTextReadBuffer);
        }
    }
    if (countUsable) (void)platform::guardedWrite(pNumMsgs, &delivered, sizeof delivered);
    return status;
}

// One exchange with as many of `count` messages as the slot holds; `more`
// when some were left for another.
uint32_t Client::writeChunk(uint32_t channelId, const unsigned char* messages, uint32_t count, uint32_t timeout,
                            uint32_t& accepted, bool& unreadable, bool& more) {
    Call call(*this, wire::kWriteMsgs);
    wire::Request& r = call.request();
    DataWriter writer(call.data(), wire::kSlotDataBytes);
    uint32_t packed = 0;
    more = false;
    for (; packed < count; ++packed) {
        if (packed == wire::kMaxMessages) {
            more = true;
            break;
        }
        const DataWriter::Copy copy = writer.putCallerMessage(messages + size_t{packed} * sizeof(PASSTHRU_MSG));
        if (copy == DataWriter::Copy::Done) continue;
        (copy == DataWriter::Copy::NoRoom ? more : unreadable) = true;
        break;
    }
    r.given = kPointer0 | kPointer1;
    r.arg[0] = channelId;
    r.arg[1] = packed;
    r.arg[2] = timeout;
    r.dataBytes = uint32_t(writer.used());
    if (!call.exchange()) return failGone();
    accepted = std::min(call.reply().value[0], packed);
    if (accepted < packed) more = false;
    return call.finish();
}

uint32_t Client::writeMsgs(uint32_t channelId, const PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout) {
    uint32_t count = 0;
    const uint32_t zero = 0;
    const bool countUsable = pNumMsgs != nullptr && platform::guardedRead(&count, pNumMsgs, sizeof count) &&
                             platform::guardedWrite(pNumMsgs, &zero, sizeof zero);
    if (!countUsable || pMsg == nullptr || extentOverflows(pMsg, count)) {
        // The provider answers what is missing in its own words; an extent
        // past the address space it checks on a write of nothing first.
        const bool extent = countUsable && pMsg != nullptr;
        Call call(*this, wire::kWriteMsgs);
        wire::Request& r = call.request();
        r.given = (countUsable ? kPointer1 : 0) | (extent ? kPointer0 : 0);
        r.arg[0] = channelId;
        r.arg[1] = extent ? 0 : count;
        r.arg[2] = timeout;
        if (!call.exchange()) return failGone();
        const uint32_t status = call.finish();
        return extent && status == STATUS_NOERROR
                   ? failArgument(ERR_NULL_PARAMETER, "Write message extent overflows address space")
                   : status;
    }
    // More than a slot holds goes in several exchanges, each with what is left of the time-out.
    const uint64_t deadline = platform::monotonicNs() + uint64_t(timeout) * 1000000;
    const auto* messages = reinterpret_cast<const unsigned char*>(pMsg);
    uint32_t total = 0;
    bool unreadable = false;
    for (;;) {
        uint32_t left = timeout;
        if (timeout != 0 && total != 0) {
            const uint64_t now = platform::monotonicNs();
            left = now >= deadline ? 1 : uint32_t(std::max<uint64_t>(1, (deadline - now) / 1000000));
        }
        uint32_t accepted = 0;
        bool more = false;
        const uint32_t status = writeChunk(channelId, messages + size_t{total} * sizeof(PASSTHRU_MSG), count - total,
                                           left, accepted, unreadable, more);
        total += accepted;
        (void)platform::guardedWrite(pNumMsgs, &total, sizeof total);
        if (status != STATUS_NOERROR) return status;
        if (unreadable) return failArgument(ERR_NULL_PARAMETER, kTextWriteBuffer);
        if (!more || total >= count) return STATUS_NOERROR;
    }
}

uint32_t Client::startPeriodicMsg(uint32_t channelId, const PASSTHRU_MSG* pMsg, uint32_t* pMsgID,
                                  uint32_t timeInterval) {
    Call call(*this, wire::kStartPeriodicMsg);
    wire::Request& r = call.request();
    DataWriter writer(call.data(), wire::kSlotDataBytes);
    if (pMsg != nullptr && writer.putCallerMessage(pMsg) == DataWriter::Copy::Done) r.given |= kPointer0;
    if (writableOutput(pMsgID)) r.given |= kPointer1;
    r.arg[0] = channelId;
    r.arg[1] = timeInterval;
    r.dataBytes = uint32_t(writer.used());
    if (!call.exchange()) return failGone();
    const uint32_t status = call.finish();
    if (status == STATUS_NOERROR) (void)platform::guardedWrite(pMsgID, &call.reply().value[0], sizeof(uint32_t));
    return status;
}

uint32_t Client::stopPeriodicMsg(uint32_t channelId, uint32_t msgId) {
    Call call(*this, wire::kStopPeriodicMsg);
    call.request().arg[0] = channelId;
    call.request().arg[1] = msgId;
    return call.exchange() ? call.finish() : failGone();
}

uint32_t Client::startMsgFilter(uint32_t channelId, uint32_t filterType, const PASSTHRU_MSG* pMaskMsg,
                                const PASSTHRU_MSG* pPatternMsg, const PASSTHRU_MSG* pFlowControlMsg,
                                uint32_t* pFilterID) {
    Call call(*this, wire::kStartMsgFilter);
    wire::Request& r = call.request();
    DataWriter writer(call.data(), wire::kSlotDataBytes);
    const PASSTHRU_MSG* const messages[3] = {pMaskMsg, pPatternMsg, pFlowControlMsg};
    for (uint32_t i = 0; i < 3; ++i)
        if (messages[i] != nullptr && writer.putCallerMessage(messages[i]) == DataWriter::Copy::Done) r.given |= 1u << i;
    if (writableOutput(pFilterID)) r.given |= kPointer3;
    r.arg[0] = channelId;
    r.arg[1] = filterType;
    r.dataBytes = uint32_t(writer.used());
    if (!call.exchange()) return failGone();
    const uint32_t status = call.finish();
    if (status == STATUS_NOERROR) (void)platform::guardedWrite(pFilterID, &call.reply().value[0], sizeof(uint32_t));
    return status;
}

uint32_t Client::stopMsgFilter(uint32_t channelId, uint32_t filterId) {
    Call call(*this, wire::kStopMsgFilter);
    call.request().arg[0] = channelId;
    call.request().arg[1] = filterId;
    return call.exchange() ? call.finish() : failGone();
}

// ---------------------------------------------------------------- IOCTL

namespace {

// A byte-packed list header (SCONFIG_LIST, SPARAM_LIST, SBYTE_ARRAY): the
// count, then the pointer at byte 4.
struct CallerList {
    uint32_t count = 0;
    const unsigned char* elements = nullptr;
};

bool readList(const void* header, CallerList& out) {
    unsigned char bytes[4 + sizeof(void*)];
    if (header == nullptr || !platform::guardedRead(bytes, header, sizeof bytes)) return false;
    std::memcpy(&out.count, bytes, 4);
    std::memcpy(&out.elements, bytes + 4, sizeof out.elements);
    return true;
}

}  // namespace

uint32_t Client::ioctl(uint32_t channelId, uint32_t ioctlId, const void* pInput, void* pOutput) {
    const wire::IoctlShape shape = wire::ioctlShape(ioctlId);
    if (shape == wire::kUnknown && (pInput != nullptr || pOutput != nullptr)) {
        char text[64];
        std::snprintf(text, sizeof text, "IOCTL 0x%X carries data of a form it does not know",
                      static_cast<unsigned>(ioctlId));
        return failBridge(ERR_NOT_SUPPORTED, text);
    }
    Call call(*this, wire::kIoctl);
    wire::Request& r = call.request();
    r.arg[0] = channelId;
    r.arg[1] = ioctlId;
    DataWriter writer(call.data(), wire::kSlotDataBytes);
    CallerList list;
    CallerList outputList;
    size_t elementBytes = 0;
    switch (shape) {
        case wire::kConfigList:
        case wire::kParamList:
        case wire::kBytesIn:
        case wire::kBytesInOut:
            if (!readList(pInput, list)) break;  // crosses as NULL
            r.given |= kPointer0;
            elementBytes = shape == wire::kConfigList ? sizeof(SCONFIG) : shape == wire::kParamList ? sizeof(SPARAM) : 1;
            r.arg[wire::kListArgCount] = list.count;
            if (list.elements != nullptr && uint64_t(list.count) * elementBytes > writer.left())
                return failBridge(ERR_EXCEEDED_LIMIT, kTextTooLong);
            // An element array that cannot be read crosses as NULL.
            if (list.elements != nullptr &&
                platform::guardedRead(call.data(), list.elements, size_t{list.count} * elementBytes)) {
                r.arg[wire::kListArgElements] = 1;
                r.dataBytes = uint32_t(size_t{list.count} * elementBytes);
            }
            if (shape == wire::kBytesInOut && readList(pOutput, outputList)) {
                r.given |= kPointer1;
                r.arg[wire::kBytesArgCapacity] = outputList.count;
            }
            break;
        case wire::kValueOut:
            if (writableOutput(static_cast<uint32_t*>(pOutput))) r.given |= kPointer1;
            break;
        case wire::kMessageInOut:
            if (pInput != nullptr && writer.putCallerMessage(pInput) == DataWriter::Copy::Done) r.given |= kPointer0;
            r.dataBytes = uint32_t(writer.used());
            if (pOutput != nullptr) r.given |= kPointer1;
            break;
        case wire::kNoData:
        case wire::kUnknown:
            break;
    }
    if (!call.exchange()) return failGone();
    const uint32_t status = call.finish();
    const wire::Reply& a = call.reply();
    const size_t answered = std::min<size_t>(a.dataBytes, wire::kSlotDataBytes);
    // A list's elements come back as the provider left them, also from a
    // call that failed part-way (the ones before stay filled in).
    if (shape == wire::kConfigList && ioctlId == GET_CONFIG && r.arg[wire::kListArgElements] != 0) {
        // SET_CONFIG's list may be read-only: only GET_CONFIG's values are written.
        for (uint32_t i = 0; i < list.count && (i + 1) * sizeof(SCONFIG) <= answered; ++i) {
            const size_t at = i * sizeof(SCONFIG) + offsetof(SCONFIG, Value);
            if (!platform::guardedWrite(const_cast<unsigned char*>(list.elements) + at, call.data() + at,
                                        sizeof(uint32_t)))
                return status != STATUS_NOERROR ? status : failArgument(ERR_NULL_PARAMETER, "Missing SCONFIG_LIST");
        }
    }
    if (shape == wire::kParamList && r.arg[wire::kListArgElements] != 0 &&
        !platform::guardedWrite(const_cast<unsigned char*>(list.elements), call.data(),
                                std::min(answered, size_t{list.count} * sizeof(SPARAM))))
        return status != STATUS_NOERROR ? status : failArgument(ERR_NULL_PARAMETER, "Missing SPARAM_LIST");
    if (status != STATUS_NOERROR) return status;
    switch (shape) {
        case wire::kValueOut:
            if (r.given & kPointer1) (void)platform::guardedWrite(pOutput, &a.value[0], sizeof(uint32_t));
            break;
        case wire::kBytesInOut:
        {
            if (!(r.given & kPointer1)) break;
            const uint32_t bytes = std::min<uint32_t>({a.value[0], outputList.count, uint32_t(answered)});
            if ((bytes != 0 && !platform::guardedWrite(const_cast<unsigned char*>(outputList.elements), call.data(), bytes)) ||
                !platform::guardedWrite(pOutput, &bytes, sizeof bytes))
                return failArgument(ERR_NULL_PARAMETER, kTextIoctlOutput);
            break;
        }
        case wire::kMessageInOut:
        {
            if (!(r.given & kPointer1)) break;
            DataReader reader(call.data(), answered);
            const wire::MessageHead* head = nullptr;
            const std::byte* bytes = nullptr;
            uint32_t carried = 0;
            auto* target = static_cast<unsigned char*>(pOutput);
            if (reader.nextMessage(head, bytes, carried) &&
                (!platform::guardedWrite(target, head, sizeof *head) ||
                 !platform::guardedWrite(target + sizeof *head, bytes, carried)))
                return failArgument(ERR_NULL_PARAMETER, kTextIoctlOutput);
            break;
        }
        default: break;
    }
    return status;
}

}  // namespace qvj::bridge
