#include "client.h"

#include <cstring>

#include "last_error.h"
#include "spin.h"

namespace qvj::bridge {

using namespace j2534;

namespace {

// A host starts in tens of milliseconds; a 32-bit one under user-mode
// emulation takes about a minute. The wait ends at once when it dies.
constexpr uint32_t kStartWaitMs = 180000;
// Let go of, a host closes what was left open and ends; not waited for longer.
constexpr uint32_t kLetGoWaitMs = 5000;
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
    // A short call (a read with nothing waiting, a write queued) is answered
    // while the caller watches, and the host need not wake it.
    return client_.watchers_[index_].await(
        [&] { return link.take(wire::replySignal(index_)); },
        [&] { return link.wait(wire::replySignal(index_)) == platform::PeerLink::Wait::Signalled; });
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


}  // namespace qvj::bridge
