/*
 * Turns a scan of the connected ports into one JSON line and an exit code. Control runs straight
 * through: load the binding, enumerate, build the document, write it once. Each return unloads the
 * binding first, also after a failed load, so a new early return must do the same. Loader, scan
 * and builder failures send an error object through the same writer and exit with 1.
 */
#include "enumerate_json.h"

#include <vector>

#include "channel_info.h"
#include "json_output.h"
#include "tool_io.h"

namespace qvj::tool {
namespace {

// Error objects are best effort: a failed write of one is not reported further.
void writeErrorMessage(const OutputWriter& write, std::string_view message) noexcept {
    try {
        (void)write(errorMessageObject(message));
    } catch (...) {
    }
}

void writeErrorCode(const OutputWriter& write, QvStatus code) noexcept {
    try {
        (void)write(errorCodeObject(code));
    } catch (...) {
    }
}

}  // namespace

bool writeStdout(std::string_view text) { return platform::writeStandardOutput(text); }

int runEnumerateJson() { return runEnumerateJson(loadNativeApi, writeStdout); }

int runEnumerateJson(const NativeLoader& load, const OutputWriter& write) {
    NativeApi api;
    try {
        std::string failure;
        if (!load(api, failure)) {
            writeErrorMessage(write, failure);
            unloadNativeApi(api);
            return kExitFailed;
        }
        std::vector<ChannelInfo> channels;
        const QvStatus status = enumerateChannels(api, channels);
        if (status != kQvOk) {
            writeErrorCode(write, status);
            unloadNativeApi(api);
            return kExitFailed;
        }
        // Built whole before the one write: an error on the way leaves no partial list.
        std::string document;
        if (!buildChannelDocument(channels, document)) {
            writeErrorMessage(write, kTextBadChannelName);
            unloadNativeApi(api);
            return kExitFailed;
        }
        const bool written = write(document);
        unloadNativeApi(api);
        // A failed write gets its own exit code and no error object, since that object would have
        // to go through the same writer.
        return written ? kExitOk : kExitWriteFailed;
    } catch (...) {
        writeErrorMessage(write, kTextDiscoveryFailed);
        unloadNativeApi(api);
        return kExitFailed;
    }
}

}  // namespace qvj::tool
