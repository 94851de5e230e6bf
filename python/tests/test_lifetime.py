"""A bus holds its port from a constructor that succeeds to shutdown(), an
ISO 15765 channel or UDS connection from open to close(): a constructor that
fails, and an object dropped without being closed, leave the port free for the
next one at once."""

import warnings

import can
import pytest

from can_j2534 import IsoTpChannel, UdsConnection
from can_j2534.library import Channel


def open_bus(provider, channel, **options):
    return can.Bus(interface="j2534", provider=provider, channel=channel, **options)


def reopens(provider, uid):
    open_bus(provider, uid).shutdown()
    return True


MALFORMED_FILTERS = {
    "can_id a text": ([{"can_id": "7E8", "can_mask": 0x7FF}], "can_id must be a non-negative int, not '7E8'"),
    "no can_mask": ([{"can_id": 0x7E8}], "has no 'can_mask'"),
    "can_filters=5": (5, "can_filters must be a list of"),
    "a filter that is no mapping": ([0x7E8], "each filter is"),
    "a negative mask": ([{"can_id": 0x7E8, "can_mask": -1}], "can_mask must be a non-negative int"),
}


@pytest.mark.parametrize("filters,reason", MALFORMED_FILTERS.values(), ids=MALFORMED_FILTERS.keys())
def test_malformed_filters_are_refused_and_leave_the_port_free(provider, ports, filters, reason):
    with pytest.raises(ValueError) as e:
        open_bus(provider, ports[0], can_filters=filters)
    assert reason in str(e.value)
    assert reopens(provider, ports[0])


def test_malformed_filters_on_an_open_bus_keep_the_filters_it_had(bus_pair):
    a, b = bus_pair(None, {"can_filters": [{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}]})
    with pytest.raises(ValueError):
        b.set_filters([{"can_id": 0x124}])
    a.send(can.Message(arbitration_id=0x124, is_extended_id=False))
    a.send(can.Message(arbitration_id=0x123, is_extended_id=False))
    assert b.recv(1).arbitration_id == 0x123


class Interrupted(BaseException):
    """Stands for KeyboardInterrupt without ending the test run."""


def fail_in_python_can(*_args, **_kwargs):
    raise RuntimeError("python-can's constructor failed")


def interrupt_set_config(*_args, **_kwargs):
    raise Interrupted()


# Failures after the port was opened, from python-can's side and from ours.
LATE_FAILURES = {
    "python-can's constructor raises": (can.BusABC, "__init__", fail_in_python_can, RuntimeError, {}),
    "interrupted while configuring": (Channel, "set_config", interrupt_set_config, Interrupted,
                                      {"receive_own_messages": True}),
    "interrupted while setting the data rate": (Channel, "set_config", interrupt_set_config, Interrupted,
                                                {"fd": True}),
}


@pytest.mark.parametrize("owner,name,replacement,raised,options", LATE_FAILURES.values(), ids=LATE_FAILURES.keys())
def test_any_failure_after_the_port_opened_closes_it(monkeypatch, provider, ports, owner, name, replacement,
                                                     raised, options):
    with monkeypatch.context() as patch:
        patch.setattr(owner, name, replacement)
        with pytest.raises(raised):
            open_bus(provider, ports[0], **options)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert reopens(provider, ports[0])
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]


def test_a_bus_dropped_without_shutdown_is_closed_with_a_resource_warning(provider, ports):
    bus = open_bus(provider, ports[0])
    with pytest.warns(ResourceWarning, match="was not shut down") as caught:
        del bus
    assert ports[0] in str(caught[0].message)
    assert reopens(provider, ports[0])


def test_a_dropped_bus_ends_its_periodic_messages(provider, ports):
    listener = open_bus(provider, ports[1])
    talker = open_bus(provider, ports[0])
    try:
        talker.send_periodic(can.Message(arbitration_id=0x3A0, is_extended_id=False), 0.01)
        assert listener.recv(2) is not None
        with pytest.warns(ResourceWarning):
            del talker
        while listener.recv(0.1) is not None:
            pass  # what was on its way
        assert listener.recv(0.2) is None
        assert reopens(provider, ports[0])
    finally:
        listener.shutdown()


def test_a_shut_down_bus_gives_no_warning_when_dropped(provider, ports):
    bus = open_bus(provider, ports[0])
    bus.shutdown()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del bus
    assert not caught


def open_isotp(provider, uid):
    return IsoTpChannel(provider, uid)


def open_uds(provider, uid):
    return UdsConnection(provider, uid).open()


def closed_isotp(provider, uid):
    channel = IsoTpChannel(provider, uid)
    channel.close()
    return channel


def closed_uds(provider, uid):
    connection = UdsConnection(provider, uid).open()
    connection.close()
    return connection


def refused_isotp(provider, uid):
    with pytest.raises(Exception):
        IsoTpChannel(provider, uid, st_min=0x80)


# What is dropped, and whether it still held the port.
DROPPED = {
    "an ISO 15765 channel": (open_isotp, True),
    "an open UDS connection": (open_uds, True),
    "a closed ISO 15765 channel": (closed_isotp, False),
    "a closed UDS connection": (closed_uds, False),
    "a UDS connection never opened": (lambda provider, uid: UdsConnection(provider, uid), False),
    "an ISO 15765 channel whose constructor failed": (refused_isotp, False),
}


@pytest.mark.parametrize("make,held", DROPPED.values(), ids=DROPPED.keys())
def test_a_dropped_channel_frees_its_port_and_warns_if_it_was_open(provider, ports, make, held):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dropped = make(provider, ports[0])
        del dropped
    warned = [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)]
    if held:
        assert len(warned) == 1 and "was not closed; closing it now" in warned[0] and ports[0] in warned[0]
    else:
        assert not warned
    with IsoTpChannel(provider, ports[0]) as again:
        assert again.exchange(bytes([0x3E, 0x00])) == bytes([0x7E, 0x00])


def fd_frame(i):
    return can.Message(arbitration_id=0x100 + i, is_extended_id=False, data=bytes([i]) * 64, is_fd=True,
                       bitrate_switch=True)


def classic_frame(i):
    return can.Message(arbitration_id=0x100 + i, is_extended_id=False, data=bytes([i]) * 8)


def send_and_shut_down(talker, frames):
    for m in frames:
        talker.send(m)
    talker.shutdown()


def send_in_a_with_block(talker, frames):
    with talker:
        for m in frames:
            talker.send(m)


# The bus: instant, or wire-timed with confirmations as late as a full-speed USB adapter's.
BUS_TIMINGS = {"instant bus": (0, 0), "wire-timed bus, confirmations 1 ms late": (1, 1000)}
# How frames are sent, how many, and the bus options.
LAST_FRAMES = {
    "classic, 40 then shutdown()": (send_and_shut_down, 40, classic_frame, {}),
    "CAN FD, 40 then shutdown()": (send_and_shut_down, 40, fd_frame, {"fd": True}),
    "classic, 1 in a with block": (send_in_a_with_block, 1, classic_frame, {}),
    "CAN FD, 1 in a with block": (send_in_a_with_block, 1, fd_frame, {"fd": True}),
    "classic, 40 with own messages": (send_and_shut_down, 40, classic_frame, {"receive_own_messages": True}),
}


@pytest.mark.parametrize("wire,latency_us", BUS_TIMINGS.values(), ids=BUS_TIMINGS.keys())
@pytest.mark.parametrize("send,count,make,options", LAST_FRAMES.values(), ids=LAST_FRAMES.keys())
def test_frames_sent_right_before_shutdown_all_go_out(provider, ports, simulator, wire, latency_us,
                                                      send, count, make, options):
    listener = open_bus(provider, ports[1], **options)
    assert simulator.QVSIM_SetBusTiming(b"bus0", wire) == 0
    assert simulator.QVSIM_SetConfirmationDelay(0, 1, latency_us) == 0
    try:
        send(open_bus(provider, ports[0], **options), [make(i) for i in range(count)])
        got = []
        while len(got) < count:
            m = listener.recv(2)
            if m is None:
                break
            got.append(m)
    finally:
        simulator.QVSIM_SetConfirmationDelay(0, 1, 0)
        simulator.QVSIM_SetBusTiming(b"bus0", 0)
        listener.shutdown()
    assert [(m.arbitration_id, bytes(m.data)) for m in got] == [(m.arbitration_id, bytes(m.data))
                                                               for m in (make(i) for i in range(count))]


def test_frames_that_cannot_go_out_hold_shutdown_only_for_their_bound(provider, ports, simulator, caplog):
    talker = open_bus(provider, ports[0])
    assert simulator.QVSIM_SetConfirmationDelay(0, 1, -1) == 0  # never confirmed
    try:
        for i in range(10):
            talker.send(classic_frame(i))
        talker.shutdown()
    finally:
        simulator.QVSIM_SetConfirmationDelay(0, 1, 0)
    assert "queued frames had not gone out when the bus shut down" in caplog.text
    assert reopens(provider, ports[0])
