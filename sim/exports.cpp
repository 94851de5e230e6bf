// The QV_ functions: each hands its arguments to the simulator.
#include "qvapi.h"
#include "simulator.h"

using qvsim::Fn;
using qvsim::Simulator;

namespace {
// The exports below keep no state of their own; what one call leaves for the next lives in the
// simulator reached here.
Simulator& sim() { return Simulator::instance(); }
}  // namespace

// Only these are visible; Windows takes its export list from QVAPI.def.
#if !defined(_WIN32)
#pragma GCC visibility push(default)
#endif
extern "C" {

// The Fn value tells the simulator which export is running, so a copied wrapper needs its own.
// This export alone goes through callReplacing() instead of call().
QV_STATUS QVAPI_CALL QV_Init(void) {
    return sim().callReplacing(Fn::Init, [] { return sim().init(); });
}

QV_STATUS QVAPI_CALL QV_UnInit(void) {
    return sim().call(Fn::UnInit, [] { return sim().uninit(); });
}

// The lambda holds references to this function's parameters, so call() has to run it before
// returning; the same goes for the other capturing wrappers.
QV_STATUS QVAPI_CALL QV_Enumerate(QvChannelInfo* infos, int32_t* count) {
    return sim().call(Fn::Enumerate, [&] { return sim().enumerate(infos, count); });
}

// The reserved pointer and the flags are unnamed and go no further, so their values cannot change
// how the channel is opened.
QV_STATUS QVAPI_CALL QV_OpenEx(QV_HANDLE* handle, const QvChannelInfo* info, uint32_t mode,
                               uint32_t mask, const QvBitrate* timing, void* /*reserved*/,
                               uint32_t /*flags*/) {
    return sim().call(Fn::OpenEx, [&] { return sim().open(handle, info, mode, mask, timing); });
}

QV_STATUS QVAPI_CALL QV_Close(QV_HANDLE handle) {
    return sim().call(Fn::Close, [&] { return sim().close(handle); });
}

QV_STATUS QVAPI_CALL QV_Read(QV_HANDLE handle, QvCanRecord* record) {
    return sim().call(Fn::Read, [&] { return sim().read(handle, record); });
}

// Only the handle and the record reach the simulator; both reserved words stop here.
QV_STATUS QVAPI_CALL QV_Write(QV_HANDLE handle, const QvCanRecord* record, uint32_t /*reserved1*/,
                              uint32_t /*reserved2*/) {
    return sim().call(Fn::Write, [&] { return sim().write(handle, record); });
}

QV_STATUS QVAPI_CALL QV_SetBitrate(QV_HANDLE handle, const QvBitrate* timing) {
    return sim().call(Fn::SetBitrate, [&] { return sim().setBitrate(handle, timing); });
}

QV_STATUS QVAPI_CALL QV_GetBitrate(QV_HANDLE handle, QvBitrate* timing) {
    return sim().call(Fn::GetBitrate, [&] { return sim().getBitrate(handle, timing); });
}

QV_STATUS QVAPI_CALL QV_SetCanMode(QV_HANDLE handle, uint32_t mode) {
    return sim().call(Fn::SetCanMode, [&] { return sim().setCanMode(handle, mode); });
}

QV_STATUS QVAPI_CALL QV_GetCanMode(QV_HANDLE handle, uint32_t* mode) {
    return sim().call(Fn::GetCanMode, [&] { return sim().getCanMode(handle, mode); });
}

QV_STATUS QVAPI_CALL QV_SetTerminalRegister(QV_HANDLE handle, uint32_t value) {
    return sim().call(Fn::SetTerminalRegister, [&] { return sim().setTerminal(handle, value); });
}

QV_STATUS QVAPI_CALL QV_GetTerminalRegister(QV_HANDLE handle, uint32_t* value) {
    return sim().call(Fn::GetTerminalRegister, [&] { return sim().getTerminal(handle, value); });
}

QV_STATUS QVAPI_CALL QV_ClearBufferEx(QV_HANDLE handle, uint32_t mask) {
    return sim().call(Fn::ClearBufferEx, [&] { return sim().clearBuffers(handle, mask, true); });
}

// Shares clearBuffers() with QV_ClearBufferEx but fixes the mask at 0x3333. The last argument,
// false here and true there, lets the simulator tell the two apart.
QV_STATUS QVAPI_CALL QV_ClearBuffer(QV_HANDLE handle) {
    return sim().call(Fn::ClearBuffer, [&] { return sim().clearBuffers(handle, 0x3333, false); });
}

QV_STATUS QVAPI_CALL QV_RecoverBusOff(QV_HANDLE handle) {
    return sim().call(Fn::RecoverBusOff, [&] { return sim().recoverBusOff(handle); });
}

// The 8 documents the size but the language passes a plain pointer, so the caller has to bring the
// room.
QV_STATUS QVAPI_CALL QV_GetStatus(QV_HANDLE handle, uint8_t status[8]) {
    return sim().call(Fn::GetStatus, [&] { return sim().getStatus(handle, status); });
}

QV_STATUS QVAPI_CALL QV_GetTimestamp(QV_HANDLE handle, uint32_t* timestamp) {
    return sim().call(Fn::GetTimestamp, [&] { return sim().getTimestamp(handle, timestamp); });
}

// Returns the version itself where the other exports return a QV_STATUS.
uint32_t QVAPI_CALL QV_GetVersion(void) {
    return sim().call(Fn::GetVersion, [] { return sim().version(); });
}

}  // extern "C"
#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
