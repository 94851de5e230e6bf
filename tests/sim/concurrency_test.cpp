/*
 * Runs four threads against two open handles to show that calls into the simulator can overlap,
 * including a close under a running worker. Two workers write, drain their queue and poll the
 * status, while one thread changes settings and another drives faults, counters and bus traffic.
 * The lambdas capture locals by reference, so every thread is joined before the test ends. The
 * totals are compared only after the joins, when nothing changes them any more.
 */
#include <atomic>
#include <thread>

#include "sim_fixture.h"

namespace qvsim_test {
namespace {

using ConcurrencyTest = SimTest;

// One worker per port as the provider runs them, while other threads change
// settings, drive the control interface and the node, and finally close the
// handles.
TEST_F(ConcurrencyTest, WorkersSettersControlAndCloseRunTogether) {
    ASSERT_EQ(QVSIM_SetBusTiming("bus0", 1), 0);
    const QV_HANDLE handles[2] = {open(1), open(2)};
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> accepted{0};
    std::atomic<uint32_t> confirmed{0};

    auto worker = [&](QV_HANDLE h) {
        for (uint32_t i = 0; !stop; ++i) {
            // The cast wraps i to 0..255, so sequence tags repeat after 256 writes. That is
            // harmless here, as only totals are compared.
            const QvCanRecord r =
                txRecord(0x100, 8 | sequence(static_cast<uint8_t>(i)), std::vector<uint8_t>(8));
            if (QV_Write(h, &r, 0, 0) == 0) ++accepted;
            QvCanRecord in{};
            while (QV_Read(h, &in) == 0)
                if (in.header == kConfirmation) ++confirmed;
            uint8_t st[8];
            if (QV_GetStatus(h, st) == QVSIM_ST_INVALID_HANDLE) return;  // closed under us
        }
    };
    std::thread workers[2] = {std::thread(worker, handles[0]), std::thread(worker, handles[1])};
    std::thread setter([&] {
        for (int i = 0; i < 300; ++i) {
            const QvBitrate t = bitrate(i % 2 ? 500 : 1000, 2000);
            (void)QV_SetBitrate(handles[i % 2], &t);
            QvBitrate back{};
            (void)QV_GetBitrate(handles[i % 2], &back);
            (void)QV_SetTerminalRegister(handles[i % 2], i % 2 ? 120 : 0xFFFF);
        }
    });
    std::thread control([&] {
        for (int i = 0; i < 300; ++i) {
            (void)QVSIM_CallCount("QV_Write");
            (void)QVSIM_TransmittedCount(0, 1);
            (void)QVSIM_SetBusOff(0, 2, i % 50 == 0);
            (void)QVSIM_ReceiveQueueLength(0, 2);
            const QvCanRecord r = txRecord(0x300, 0, {});
            (void)QVSIM_SendOnBus("bus0", &r);
            // The node's segmented answers, its timers and its settings too.
            const QvsimIsoTpSettings node{static_cast<uint32_t>(i % 4), 0,
                                          static_cast<uint32_t>(i % 2), 8};
            (void)QVSIM_SetNodeIsoTp("bus0", 0, &node);
            (void)QVSIM_SetNodeFault("bus0", 0, 1 + i % 5, static_cast<uint32_t>(i % 3));
            const QvCanRecord vin = txRecord(0x7E0, 8, {0x03, 0x22, 0xF1, 0x90, 0, 0, 0, 0});
            const QvCanRecord go = txRecord(0x7E0, 8, {0x30, 0, 0, 0, 0, 0, 0, 0});
            (void)QVSIM_SendOnBus("bus0", i % 2 ? &go : &vin);
        }
        (void)QVSIM_SetBusOff(0, 2, 0);
    });
    // Both finish before the closes below, so each close races only with the workers, which still
    // run because stop is not set yet.
    setter.join();
    control.join();
    EXPECT_EQ(QV_Close(handles[0]), 0u);
    EXPECT_EQ(QV_Close(handles[1]), 0u);
    stop = true;
    for (auto& w : workers) w.join();
    // Confirmations may be left unread when a handle closes, so fewer than accepted is fine. More
    // would mean one that no accepted write had earned.
    EXPECT_LE(confirmed.load(), accepted.load());
    EXPECT_GT(accepted.load(), 0u);
    EXPECT_EQ(QVSIM_OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace qvsim_test
