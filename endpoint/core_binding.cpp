/*
 * Finds the core library in this module's own folder, loads it and fills a table with its exports.
 * Binding runs in a fixed order: clear, locate, compose the path, load, resolve. A failing step
 * records its own text for the calling thread and leaves the binding empty. Once bound, the same
 * table also serves to fetch the core's error detail after a failed call.
 */
#include "core_binding.h"

#include "error_text.h"

namespace qvj::endpoint {
namespace {

template <typename Fn>
bool resolve(const platform::LoadedModule& module, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(module.symbol(name));
    return slot != nullptr;
}

void clear(CoreBinding& b) {
    b.module.release();
    // Assigning through the base resets the export pointers only; they would dangle once the
    // module is released.
    static_cast<j2534::ExportTable&>(b) = {};
}

bool refuse(const char* text) {
    setEndpointErrorText(text);
    return false;
}

}  // namespace

bool composeCorePath(platform::NativeChar* path, size_t length, size_t capacity) {
    // Stops just after the last separator; a path without one gives 0, so the bare file name
    // remains.
    size_t folder = length;
    while (folder > 0 && path[folder - 1] != '\\' && path[folder - 1] != '/') --folder;
    // Equality fails too, because the terminator needs a place: a folder of 10 and a name of 11
    // characters need a capacity of 22.
    if (folder + kCoreFileNameLength >= capacity) return false;
    for (size_t i = 0; i <= kCoreFileNameLength; ++i) path[folder + i] = kCoreFileName[i];
    return true;
}

bool bindCore(CoreBinding& b) {
    clear(b);
    // Any address in our code names our module; no reference is taken on it.
    const platform::ModuleHandle self =
        platform::moduleContaining(reinterpret_cast<const void*>(&bindCore));
    if (self == nullptr) return refuse(kTextNoEntryModule);

    // The extra room lets the core's name follow even the longest folder accepted below.
    platform::NativeChar path[kModulePathCapacity + kCoreFileNameLength + 1];
    const size_t length = platform::modulePathInto(self, path, kModulePathCapacity);
    // A length that reaches the capacity is refused, as the path may have been cut.
    if (length == 0 || length >= kModulePathCapacity ||
        !composeCorePath(path, length, sizeof path / sizeof path[0]))
        return refuse(kTextNoEntryDirectory);

    if (!b.module.load(path)) return refuse(kTextCannotLoadCore);

    const bool complete =
        resolve(b.module, "PassThruOpen", b.PassThruOpen) &&
        resolve(b.module, "PassThruClose", b.PassThruClose) &&
        resolve(b.module, "PassThruConnect", b.PassThruConnect) &&
        resolve(b.module, "PassThruDisconnect", b.PassThruDisconnect) &&
        resolve(b.module, "PassThruReadMsgs", b.PassThruReadMsgs) &&
        resolve(b.module, "PassThruWriteMsgs", b.PassThruWriteMsgs) &&
        resolve(b.module, "PassThruStartPeriodicMsg", b.PassThruStartPeriodicMsg) &&
        resolve(b.module, "PassThruStopPeriodicMsg", b.PassThruStopPeriodicMsg) &&
        resolve(b.module, "PassThruStartMsgFilter", b.PassThruStartMsgFilter) &&
        resolve(b.module, "PassThruStopMsgFilter", b.PassThruStopMsgFilter) &&
        resolve(b.module, "PassThruSetProgrammingVoltage", b.PassThruSetProgrammingVoltage) &&
        resolve(b.module, "PassThruReadVersion", b.PassThruReadVersion) &&
        resolve(b.module, "PassThruGetLastError", b.PassThruGetLastError) &&
        resolve(b.module, "PassThruIoctl", b.PassThruIoctl);
    if (!complete) {
        // Drops the module reference and the pointers resolved before the missing one.
        clear(b);
        return refuse(kTextCoreMissingExport);
    }
    return true;
}

void takeCoreErrorText(const CoreBinding& b) {
    // Zero-filled, so a core that writes nothing yields an empty text.
    char text[kErrorTextBytes] = {};
    if (b.PassThruGetLastError(text) == j2534::STATUS_NOERROR)
        setEndpointErrorText(text, sizeof text);
    else
        setEndpointErrorText(kTextNoCoreDetail);
}

}  // namespace qvj::endpoint
