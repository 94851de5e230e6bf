"""The python-can interface between the two ports of the simulated bench."""

import threading
import time

import can
import pytest

from can_j2534 import DEFAULT_DATA_BITRATE, CanProtocol, IsoTpChannel
from can_j2534.passthru import FD_CAN_DATA_PHASE_RATE


def frame(arbitration_id, data=b"", extended=False, **kw):
    return can.Message(arbitration_id=arbitration_id, data=data, is_extended_id=extended, **kw)


def receive_all(bus, count, timeout=2.0):
    """Up to ``count`` messages, waiting at most ``timeout`` for each."""
    got = []
    while len(got) < count:
        m = bus.recv(timeout)
        if m is None:
            break
        got.append(m)
    return got


def same_frame(sent, got):
    return (got.arbitration_id == sent.arbitration_id and got.is_extended_id == sent.is_extended_id
            and bytes(got.data) == bytes(sent.data) and got.is_fd == sent.is_fd
            and got.bitrate_switch == sent.bitrate_switch)


CLASSIC = [
    frame(0x000),
    frame(0x123, b"\x01\x02\x03"),
    frame(0x7FF, bytes(range(8))),
    frame(0x00000000, b"\xAA", extended=True),
    frame(0x18DAF110, bytes(range(8)), extended=True),
    frame(0x1FFFFFFF, b"\xFF" * 8, extended=True),
]


def test_classic_and_29_bit_frames_arrive_in_order_both_ways(bus_pair):
    a, b = bus_pair()
    for sender, receiver in ((a, b), (b, a)):
        for m in CLASSIC:
            sender.send(m, timeout=1)
        got = receive_all(receiver, len(CLASSIC))
        assert len(got) == len(CLASSIC)
        for sent, received in zip(CLASSIC, got):
            assert same_frame(sent, received), (sent, received)
            assert received.is_rx and received.dlc == len(sent.data)
        assert receiver.recv(0.05) is None


def test_can_fd_64_byte_frames_with_bit_rate_switch(bus_pair):
    options = {"fd": True, "data_bitrate": 2000000}
    a, b = bus_pair(options, options)
    sent = [frame(0x100, bytes(range(64)), is_fd=True, bitrate_switch=True),
            frame(0x18DB33F1, bytes(range(100, 164)), extended=True, is_fd=True, bitrate_switch=True),
            frame(0x101, bytes(range(12)), is_fd=True),
            frame(0x102, b"\x01\x02")]  # a classic frame on the FD bus
    for m in sent:
        a.send(m)
    got = receive_all(b, len(sent))
    assert len(got) == len(sent)
    for s, g in zip(sent, got):
        assert same_frame(s, g), (s, g)
    assert got[0].dlc == 64


def test_the_protocol_and_one_data_phase_default_everywhere(bus_pair, provider, ports):
    classic, fd = bus_pair(None, {"fd": True})
    assert classic.protocol is CanProtocol.CAN_20 and fd.protocol is CanProtocol.CAN_FD
    assert CanProtocol is getattr(can, "CanProtocol", CanProtocol)  # python-can's own where it has one
    assert DEFAULT_DATA_BITRATE == 2000000
    assert fd._channel.get_config([FD_CAN_DATA_PHASE_RATE]) == [DEFAULT_DATA_BITRATE]  # pylint: disable=protected-access
    assert "data 2000000 bit/s" in fd.channel_info
    fd.shutdown()
    with IsoTpChannel(provider, ports[1], fd=True) as tester:
        assert tester.channel.get_config([FD_CAN_DATA_PHASE_RATE]) == [DEFAULT_DATA_BITRATE]


def test_time_stamps_increase_with_the_adapter_clock(bus_pair):
    a, b = bus_pair()
    before = time.time()
    for i in range(20):
        a.send(frame(0x200 + i, bytes([i])))
        time.sleep(0.002)
    got = receive_all(b, 20)
    stamps = [m.timestamp for m in got]
    assert len(stamps) == 20
    assert all(later > earlier for earlier, later in zip(stamps, stamps[1:])), stamps
    # Seconds on the wall clock: the first near when it was read, the spread
    # the time the frames were sent over.
    assert before - 1 < stamps[0] < time.time() + 1
    assert 0.02 < stamps[-1] - stamps[0] < 5


def test_own_messages_come_back_marked_as_sent(bus_pair):
    a, b = bus_pair({"receive_own_messages": True})
    sent = [frame(0x321, b"\x01"), frame(0x1ABCDEF, b"\x02", extended=True)]
    for m in sent:
        a.send(m)
    own = receive_all(a, 2)
    assert [m.is_rx for m in own] == [False, False]
    assert all(same_frame(s, g) for s, g in zip(sent, own))
    assert [m.is_rx for m in receive_all(b, 2)] == [True, True]
    # Without the option a bus hears only others.
    b.send(frame(0x555))
    assert b.recv(0.1) is None
    assert a.recv(1).arbitration_id == 0x555


TRAFFIC = [frame(0x100), frame(0x101), frame(0x1FF), frame(0x200), frame(0x100, extended=True),
           frame(0x1234567, extended=True), frame(0x7E8), frame(0x18DAF110, extended=True)]

END = {"can_id": 0x7FF, "can_mask": 0x7FF, "extended": False}  # the marker that ends the traffic

# python-can filters, whether the provider's pass filters can do them, what passes.
FILTER_CASES = {
    "one id, both formats": ([{"can_id": 0x100, "can_mask": 0x7FF}], True, [0x100, 0x100]),
    "one id, 11-bit only": ([{"can_id": 0x100, "can_mask": 0x1FFFFFFF, "extended": False}], True, [0x100]),
    "range by mask": ([{"can_id": 0x100, "can_mask": 0x700, "extended": False}], True, [0x100, 0x101, 0x1FF]),
    "29-bit only": ([{"can_id": 0, "can_mask": 0, "extended": True}], True, [0x100, 0x1234567, 0x18DAF110]),
    "two filters": ([{"can_id": 0x7E8, "can_mask": 0x7FF, "extended": False},
                     {"can_id": 0x18DAF110, "can_mask": 0x1FFFFFFF, "extended": True}], True, [0x7E8, 0x18DAF110]),
    "bits beyond 11 never match an 11-bit frame":
        ([{"can_id": 0x900, "can_mask": 0xF00, "extended": False}], True, []),
    # More pass filters than the provider keeps: the bus filters in software.
    "more than the provider keeps": ([{"can_id": i, "can_mask": 0x7FF, "extended": False}
                                      for i in (0x100, 0x7E8, 0x300, 0x301, 0x302, 0x303, 0x304, 0x305,
                                                0x306, 0x307, 0x308)], False, [0x100, 0x7E8]),
}


@pytest.mark.parametrize("filters,in_hardware,expected", FILTER_CASES.values(), ids=FILTER_CASES.keys())
def test_filters_select_what_python_can_selects(bus_pair, filters, in_hardware, expected):
    a, b = bus_pair(None, {"can_filters": filters + [END]})
    assert b.filters_in_hardware == in_hardware
    for m in TRAFFIC:
        a.send(m)
    a.send(frame(0x7FF, b"end"))
    got = []
    while True:
        m = b.recv(2)
        assert m is not None, "the end marker did not arrive"
        if m.arbitration_id == 0x7FF and bytes(m.data) == b"end":
            break
        got.append(m.arbitration_id)
    assert sorted(got) == sorted(expected)


def test_filters_change_and_reset_while_open(bus_pair):
    a, b = bus_pair()
    b.set_filters([{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}])
    a.send(frame(0x124))
    a.send(frame(0x123))
    assert b.recv(1).arbitration_id == 0x123
    assert b.recv(0.05) is None
    b.set_filters(None)
    a.send(frame(0x124))
    assert b.recv(1).arbitration_id == 0x124


def test_software_filters_also_apply_to_own_messages(bus_pair):
    a, _ = bus_pair({"receive_own_messages": True,
                     "can_filters": [{"can_id": 0x10, "can_mask": 0x7FF, "extended": False}]})
    a.send(frame(0x11))
    a.send(frame(0x10))
    got = a.recv(1)
    assert got.arbitration_id == 0x10 and not got.is_rx


def test_a_notifier_hands_a_burst_to_its_listeners(bus_pair):
    a, b = bus_pair()
    reader = can.BufferedReader()
    notifier = can.Notifier(b, [reader], timeout=0.1)
    try:
        sent = [frame(i, i.to_bytes(2, "big")) for i in range(300)]
        for m in sent:
            a.send(m)
        got = []
        deadline = time.monotonic() + 10
        while len(got) < len(sent) and time.monotonic() < deadline:
            m = reader.get_message(0.5)
            if m is not None:
                got.append(m)
    finally:
        notifier.stop()
    assert [m.arbitration_id for m in got] == list(range(300))


def test_send_waits_for_room_in_the_transmit_queue(bus_pair, simulator):
    """With confirmations withheld the provider's transmit queue fills: a send
    with time-out 0 fails at once, one with a time-out fails after it, and one
    that may wait succeeds when the queue moves again."""
    a, b = bus_pair()
    assert simulator.QVSIM_SetConfirmationDelay(0, 1, -1) == 0
    try:
        queued = 0
        with pytest.raises(can.CanOperationError) as full:
            for queued in range(200):
                a.send(frame(0x400, queued.to_bytes(2, "big")), timeout=0)
        assert "stayed full" in str(full.value) and queued >= 1
        started = time.monotonic()
        with pytest.raises(can.CanOperationError):
            a.send(frame(0x401), timeout=0.2)
        assert time.monotonic() - started >= 0.19

        def release():
            time.sleep(0.2)
            simulator.QVSIM_SetConfirmationDelay(0, 1, 0)

        threading.Thread(target=release).start()
        a.send(frame(0x402), timeout=10)
    finally:
        simulator.QVSIM_SetConfirmationDelay(0, 1, 0)
    ids = [m.arbitration_id for m in receive_all(b, queued + 2)]
    assert ids[-1] == 0x402 and ids.count(0x400) == queued


def test_flush_tx_buffer_drops_what_is_still_queued(bus_pair, simulator):
    a, b = bus_pair()
    assert simulator.QVSIM_SetConfirmationDelay(0, 1, -1) == 0
    try:
        for i in range(20):
            a.send(frame(0x500 + i), timeout=0)
        a.flush_tx_buffer()
    finally:
        simulator.QVSIM_SetConfirmationDelay(0, 1, 0)
    a.send(frame(0x600))
    ids = [m.arbitration_id for m in receive_all(b, 21, timeout=0.5)]
    assert ids[-1] == 0x600 and len(ids) < 21, ids
