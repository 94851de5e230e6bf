// Finds a J2534 provider the way an application of its bitness does: lists the
// subkeys of HKLM\SOFTWARE\PassThruSupport.04.04, takes FunctionLibrary from
// the one whose Name matches, loads it, asks the simulated ECU for the engine
// speed (a CAN frame) and for its VIN (UDS over ISO 15765), and closes. Built
// in both Windows builds: the 32-bit program reads the same key through the
// 32-bit view (WOW6432Node), as every 32-bit program does without asking.
//   find_provider NAME DEVICE [--hold FILE]
// Prints each registration it sees, the versions and the frames; exit 0 only
// when every step worked. With --hold it then keeps the library loaded, as a
// running application does, until FILE exists (at most two minutes).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "j2534/j2534.h"

using namespace j2534;

namespace {

// Owns one registry handle and closes it on every return path. out() hands its address to
// RegOpenKeyExW and does not close a handle already held, so use each object for one open only.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// Keeps the DLL loaded for as long as the object lives. Pointers taken with get() point into that
// DLL and must not be called after the destructor has run.
class Library {
public:
    explicit Library(const std::wstring& path) : module_(LoadLibraryW(path.c_str())) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    explicit operator bool() const { return module_ != nullptr; }
    template <typename F>
    F get(const char* name) const {
        // GetProcAddress gives null for an export that does not exist, and the casts keep it null;
        // main depends on that for its check.
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }

private:
    HMODULE module_;
};

// The first call only measures. With -1 the count includes the terminator, so "abc" gives n = 4
// and a string of 3. A failed conversion (n = 0) and an empty text (n = 1) both return an empty
// string.
std::wstring widen(const char* text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

// Succeeds only for a REG_SZ value that fits the buffer with its terminator. On failure out keeps
// what it held, so callers pass an empty string to see a missing value as empty.
bool readText(HKEY parent, const std::wstring& subkey, const wchar_t* value, std::wstring& out) {
    wchar_t buffer[1024] = {};
    // The size is in bytes, not characters: 1024 wide characters are 2048 bytes.
    DWORD size = sizeof buffer;
    if (RegGetValueW(parent, subkey.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return false;
    out = buffer;
    return true;
}

// FunctionLibrary of the registration called `name`; empty when there is none.
std::wstring findLibrary(const std::wstring& name) {
    Key root;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\PassThruSupport.04.04", 0, KEY_READ, root.out()) !=
        ERROR_SUCCESS) {
        std::fprintf(stderr, "find_provider: HKLM\\SOFTWARE\\PassThruSupport.04.04 cannot be opened\n");
        return {};
    }
    std::wstring found;
    // Indexes count up until the first failure, which is normally the end of the list; another
    // error ends the search in the same way.
    for (DWORD i = 0;; ++i) {
        wchar_t subkey[256];
        // RegEnumKeyExW overwrites length with the length of the name it found, so it must be set
        // back to the full buffer for each key. A key name has at most 255 characters, which
        // leaves room for the terminator.
        DWORD length = 256;
        if (RegEnumKeyExW(root.get(), i, subkey, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // Fresh strings for each key, so a missing value prints as empty and not as the one of the
        // key before.
        std::wstring shown, library;
        (void)readText(root.get(), subkey, L"Name", shown);
        (void)readText(root.get(), subkey, L"FunctionLibrary", library);
        std::printf("registered: \"%s\" Name \"%s\" FunctionLibrary \"%s\"\n", narrow(subkey).c_str(),
                    narrow(shown).c_str(), narrow(library).c_str());
        // The name must match exactly, case included. The first match with a library wins, but the
        // loop goes on so that each registration is printed. A match whose FunctionLibrary is
        // empty leaves the search open for a later one.
        if (shown == name && found.empty()) found = library;
    }
    if (found.empty()) std::fprintf(stderr, "find_provider: no registration is named \"%s\"\n", narrow(name).c_str());
    return found;
}

// main fills this by position, so the order of the fields must follow its list of exports. The
// pointers are valid only while the Library they came from lives.
struct Api {
    PTOPEN open;
    PTCLOSE close;
    PTCONNECT connect;
    PTDISCONNECT disconnect;
    PTREADMSGS read;
    PTWRITEMSGS write;
    PTSTARTMSGFILTER startFilter;
    PTREADVERSION readVersion;
    PTGETLASTERROR lastError;
};

// Turns a J2534 status into success or a printed error. The text is fetched at once, because
// PassThruGetLastError describes the latest failure and a later call could replace it.
bool ok(const Api& api, const char* call, uint32_t status) {
    if (status == STATUS_NOERROR) return true;
    char text[80] = {};
    (void)api.lastError(text);
    std::fprintf(stderr, "find_provider: %s returned 0x%02X: %s\n", call, status, text);
    return false;
}

// J2534 puts the identifier into the first four data bytes, most significant first: 0x7E8 becomes
// 00 00 07 E8. DataSize is left to the caller, who must count these four bytes.
void setId(PASSTHRU_MSG& m, uint32_t id) {
    m.Data[0] = uint8_t(id >> 24), m.Data[1] = uint8_t(id >> 16), m.Data[2] = uint8_t(id >> 8), m.Data[3] = uint8_t(id);
}

// Twelve bytes are the identifier and the eight data bytes of a classic CAN frame; a longer
// message is cut in the output only.
void print(const char* direction, const PASSTHRU_MSG& m) {
    std::printf("%s", direction);
    for (uint32_t i = 0; i < m.DataSize && i < 12; ++i) std::printf(" %02X", m.Data[i]);
    std::printf("\n");
}

// A timeout or an empty buffer while polling only means that nothing has come yet, so the read
// loops spend an attempt on it and go on. Other statuses go to ok(), which prints them and ends
// the loop.
bool readable(uint32_t status) { return status == STATUS_NOERROR || status == ERR_TIMEOUT || status == ERR_BUFFER_EMPTY; }

// A CAN channel, one OBD request to the ECU and its single-frame answer.
bool engineSpeed(const Api& api, uint32_t deviceId) {
    uint32_t channel = 0;
    if (!ok(api, "PassThruConnect(CAN)", api.connect(deviceId, CAN, 0, 500000, &channel))) return false;
    bool good = false;
    // The loop body runs once; it exists so that break can leave at any failed step and still
    // reach the disconnect below.
    do {
        PASSTHRU_MSG mask{}, pattern{};
        mask.ProtocolID = pattern.ProtocolID = CAN;
        mask.DataSize = pattern.DataSize = 4;
        // With mask 0x7FF and pattern 0x7E8 the low eleven bits must equal the ECU's answer
        // identifier; frames with other identifiers do not pass.
        setId(mask, 0x7FF);
        setId(pattern, 0x7E8);
        uint32_t filter = 0;
        if (!ok(api, "PassThruStartMsgFilter", api.startFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter)))
            break;
        PASSTHRU_MSG request{};
        request.ProtocolID = CAN;
        setId(request, 0x7DF);
        // On a raw CAN channel the caller writes the length byte itself: 02 announces two bytes,
        // service 01 and parameter 0C. The zeros fill the frame to eight bytes.
        const uint8_t obd[8] = {0x02, 0x01, 0x0C, 0, 0, 0, 0, 0};
        std::memcpy(request.Data + 4, obd, sizeof obd);
        request.DataSize = 12;
        // count goes in as the number of messages offered and comes back as the number handled, so
        // it is set again before each read.
        uint32_t count = 1;
        if (!ok(api, "PassThruWriteMsgs", api.write(channel, &request, &count, 1000))) break;
        print("->", request);
        PASSTHRU_MSG answer{};
        // Five reads of at most 1000 ms each: a silent ECU costs about five seconds. A frame that
        // is not the answer uses up an attempt too.
        for (int attempt = 0; attempt < 5 && !good; ++attempt) {
            count = 1;
            const uint32_t s = api.read(channel, &answer, &count, 1000);
            if (!readable(s) && !ok(api, "PassThruReadMsgs", s)) break;
            // Byte 4 is the length, byte 5 the service plus 0x40 (01 gives 41) and byte 6 the
            // parameter repeated. DataSize is tested first, since seven bytes are needed to reach
            // index 6.
            good = count == 1 && answer.DataSize >= 7 && answer.Data[2] == 0x07 && answer.Data[3] == 0xE8 &&
                   answer.Data[5] == 0x41 && answer.Data[6] == 0x0C;
        }
        if (!good) {
            std::fprintf(stderr, "find_provider: no engine speed answer from the ECU\n");
            break;
        }
        print("<-", answer);
    } while (false);
    // The disconnect stands first in the condition so that it runs after a failed exchange as
    // well; if it fails, the result is false even with a good answer.
    return ok(api, "PassThruDisconnect", api.disconnect(channel)) && good;
}

// An ISO 15765 channel with its flow-control filter, ReadDataByIdentifier F190
// to 0x7E0 and the multi-frame answer from 0x7E8.
bool udsVin(const Api& api, uint32_t deviceId) {
    uint32_t channel = 0;
    if (!ok(api, "PassThruConnect(ISO15765)", api.connect(deviceId, ISO15765, 0, 500000, &channel))) return false;
    bool good = false;
    do {
        PASSTHRU_MSG mask{}, pattern{}, flowControl{};
        // All three messages get the same protocol, flags and size; only their identifiers differ.
        for (PASSTHRU_MSG* m : {&mask, &pattern, &flowControl}) {
            m->ProtocolID = ISO15765;
            m->TxFlags = ISO15765_FRAME_PAD;
            m->DataSize = 4;
        }
        setId(mask, 0xFFFFFFFF);
        setId(pattern, 0x7E8);
        // The identifier on which the provider sends its flow control, the same one the request
        // goes to; without it the ECU would not continue after its first frame.
        setId(flowControl, 0x7E0);
        uint32_t filter = 0;
        if (!ok(api, "PassThruStartMsgFilter(FLOW_CONTROL_FILTER)",
                api.startFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flowControl, &filter)))
            break;
        PASSTHRU_MSG request{};
        request.ProtocolID = ISO15765;
        request.TxFlags = ISO15765_FRAME_PAD;
        setId(request, 0x7E0);
        const uint8_t readVin[3] = {0x22, 0xF1, 0x90};
        std::memcpy(request.Data + 4, readVin, sizeof readVin);
        // Four identifier bytes and three of service data. Unlike on the CAN channel no length
        // byte is written: on ISO15765 the provider does the segmentation.
        request.DataSize = 7;
        uint32_t count = 1;
        if (!ok(api, "PassThruWriteMsgs(ISO15765)", api.write(channel, &request, &count, 1000))) break;
        print("uds ->", request);
        PASSTHRU_MSG answer{};
        for (int attempt = 0; attempt < 10 && !good; ++attempt) {
            count = 1;
            // Cleared before each read, so RxStatus and data left by an indication cannot be taken
            // for those of the next message.
            answer = PASSTHRU_MSG{};
            const uint32_t s = api.read(channel, &answer, &count, 1000);
            if (!readable(s) && !ok(api, "PassThruReadMsgs(ISO15765)", s)) break;
            // Transmit indications and the first-frame indication come before the answer.
            if (count != 1 || (answer.RxStatus & (TX_MSG_TYPE | ISO15765_FIRST_FRAME)) != 0) continue;
            // The positive answer is 22 + 40 = 62 followed by the same F1 90. More than 7 bytes
            // means that at least one character of the VIN follows.
            good = answer.DataSize > 7 && answer.Data[3] == 0xE8 && answer.Data[4] == 0x62 && answer.Data[5] == 0xF1 &&
                   answer.Data[6] == 0x90;
        }
        if (!good) {
            std::fprintf(stderr, "find_provider: no answer to ReadDataByIdentifier F190 from the ECU\n");
            break;
        }
        // The data has no terminator, so the precision limits the output. A 17-character VIN gives
        // DataSize 4 + 3 + 17 = 24: 17 characters are printed and 20 bytes reported.
        std::printf("uds <- 62 F1 90, VIN %.*s (%u bytes)\n", int(answer.DataSize - 7),
                    reinterpret_cast<const char*>(answer.Data + 7), unsigned(answer.DataSize - 4));
    } while (false);
    return ok(api, "PassThruDisconnect", api.disconnect(channel)) && good;
}

// Open, versions, both exchanges, close.
bool talk(const Api& api, const char* device) {
    uint32_t deviceId = 0;
    if (!ok(api, "PassThruOpen", api.open(device, &deviceId))) return false;
    bool good = false;
    do {
        char firmware[80] = {}, library[80] = {}, apiVersion[80] = {};
        if (!ok(api, "PassThruReadVersion", api.readVersion(deviceId, firmware, library, apiVersion))) break;
        std::printf("firmware version: %s\nlibrary version: %s\nAPI version: %s\n", firmware, library, apiVersion);
        // The second exchange runs only after the first succeeded, and engineSpeed has closed its
        // CAN channel by then, so the two channels are never open together.
        good = engineSpeed(api, deviceId) && udsVin(api, deviceId);
    } while (false);
    // As with the disconnects, the device is closed whatever the exchanges gave, and a failed
    // close counts as a failure.
    return ok(api, "PassThruClose", api.close(deviceId)) && good;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--hold") == 0)) {
        std::fprintf(stderr, "usage: find_provider NAME DEVICE [--hold FILE]\n");
        return 2;
    }
    const std::wstring path = findLibrary(widen(argv[1]));
    if (path.empty()) return 1;
    std::printf("loading %s\n", narrow(path).c_str());
    // Lives until main returns, so the DLL stays loaded through talk() and the hold loop; this
    // object is what --hold keeps in place.
    Library library(path);
    if (!library) {
        std::fprintf(stderr, "find_provider: cannot load %s (error %lu)\n", narrow(path).c_str(), GetLastError());
        return 1;
    }
    const Api api{library.get<PTOPEN>("PassThruOpen"),         library.get<PTCLOSE>("PassThruClose"),
                  library.get<PTCONNECT>("PassThruConnect"),   library.get<PTDISCONNECT>("PassThruDisconnect"),
                  library.get<PTREADMSGS>("PassThruReadMsgs"), library.get<PTWRITEMSGS>("PassThruWriteMsgs"),
                  library.get<PTSTARTMSGFILTER>("PassThruStartMsgFilter"),
                  library.get<PTREADVERSION>("PassThruReadVersion"),
                  library.get<PTGETLASTERROR>("PassThruGetLastError")};
    // Checked before the first call, because ok() itself needs lastError. A pointer added to Api
    // must be added here too.
    for (const void* f : {(const void*)api.open, (const void*)api.close, (const void*)api.connect,
                          (const void*)api.disconnect, (const void*)api.read, (const void*)api.write,
                          (const void*)api.startFilter, (const void*)api.readVersion, (const void*)api.lastError})
        if (f == nullptr) {
            std::fprintf(stderr, "find_provider: %s lacks a J2534 export\n", narrow(path).c_str());
            return 1;
        }
    if (!talk(api, argv[2])) return 1;
    std::printf("provider found through the registry and used: ok\n");
    if (argc == 5) {
        std::printf("holding the library until %s exists\n", argv[4]);
        // Output to a pipe or file is buffered; without the flush a waiting script would not see
        // the line until the program ends.
        std::fflush(stdout);
        const std::wstring release = widen(argv[4]);
        // 1200 waits of 100 ms make the two minutes. Running out of time is no failure: the exit
        // code is 0 either way.
        for (int i = 0; i < 1200 && GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    }
    return 0;
}
