"""send_periodic through the provider's periodic messages, and python-can's
thread where they cannot do it."""

import threading

import can
import pytest
from can.broadcastmanager import ThreadBasedCyclicSendTask

from can_j2534.periodic import AdapterPeriodicTask


def frame(arbitration_id, data=b""):
    return can.Message(arbitration_id=arbitration_id, data=data, is_extended_id=False)


def heard(bus, count, timeout=2.0):
    """The next ``count`` frames, waiting at most ``timeout`` for each."""
    got = []
    while len(got) < count:
        m = bus.recv(timeout)
        assert m is not None, f"{len(got)} of {count} frames arrived"
        got.append(m)
    return got


def quiet(bus):
    """Reads what was on its way, then whether nothing more comes."""
    while bus.recv(0.1) is not None:
        pass
    return bus.recv(0.2) is None


def test_one_message_is_sent_by_the_provider_not_by_a_thread(bus_pair):
    a, b = bus_pair()
    threads = threading.active_count()
    task = a.send_periodic(frame(0x300, b"\x01\x02"), 0.01)
    assert isinstance(task, AdapterPeriodicTask) and task.message_id
    assert threading.active_count() == threads
    got = heard(b, 5)
    assert {(m.arbitration_id, bytes(m.data)) for m in got} == {(0x300, b"\x01\x02")}
    task.stop()
    assert task.message_id is None
    assert quiet(b)
    task.stop()  # a second stop does nothing


def test_modified_data_go_out_and_a_stopped_task_restarts(bus_pair):
    a, b = bus_pair()
    task = a.send_periodic(frame(0x301, b"\x00"), 0.01)
    heard(b, 2)
    task.modify_data(frame(0x301, b"\x07"))
    while bytes(heard(b, 1)[0].data) != b"\x07":
        pass
    assert {bytes(m.data) for m in heard(b, 3)} == {b"\x07"}
    with pytest.raises(ValueError):
        task.modify_data(frame(0x302, b"\x07"))  # python-can's rule: the same identifier
    task.stop()
    assert quiet(b)
    task.start()
    assert bytes(heard(b, 1)[0].data) == b"\x07"


def test_a_duration_ends_the_task(bus_pair):
    a, b = bus_pair()
    task = a.send_periodic(frame(0x303), 0.01, duration=0.1)
    heard(b, 2)
    assert quiet(b)
    assert task.message_id is None and task not in a._periodic_tasks  # pylint: disable=protected-access


def test_shutdown_ends_every_task(provider, ports):
    a = can.Bus(interface="j2534", provider=provider, channel=ports[0])
    b = can.Bus(interface="j2534", provider=provider, channel=ports[1])
    try:
        a.send_periodic(frame(0x304), 0.01)
        a.send_periodic(frame(0x305), 0.0025)  # python-can's thread
        heard(b, 4)
        a.shutdown()
        assert quiet(b)
    finally:
        a.shutdown()
        b.shutdown()


# What the provider cannot send: python-can's thread sends it.
BY_THREAD = {
    "a sequence of frames": ([frame(0x310, b"\x01"), frame(0x310, b"\x02")], 0.01),
    "a period in fractions of a millisecond": (frame(0x311), 0.0125),
    "shorter than 5 ms": (frame(0x312), 0.002),
    "longer than 65535 ms": (frame(0x313), 70.0),
}


@pytest.mark.parametrize("messages,period", BY_THREAD.values(), ids=BY_THREAD.keys())
def test_what_the_provider_cannot_send_goes_to_python_cans_thread(bus_pair, messages, period):
    a, b = bus_pair()
    task = a.send_periodic(messages, period)
    try:
        assert isinstance(task, ThreadBasedCyclicSendTask)
        assert heard(b, 1)[0].arbitration_id == task.arbitration_id
    finally:
        task.stop()


def test_beyond_the_providers_ten_the_thread_takes_over(bus_pair):
    a, b = bus_pair()
    tasks = [a.send_periodic(frame(0x320 + i, bytes([i])), 0.05) for i in range(11)]
    assert [type(t) for t in tasks] == [AdapterPeriodicTask] * 10 + [ThreadBasedCyclicSendTask]
    ids = set()
    while len(ids) < 11:
        ids.add(heard(b, 1)[0].arbitration_id)
    assert ids == {0x320 + i for i in range(11)}
    a.stop_all_periodic_tasks()
    assert quiet(b)


def test_a_frame_the_bus_cannot_send_is_refused(bus_pair):
    a, _ = bus_pair()
    with pytest.raises(can.CanOperationError) as e:
        a.send_periodic(can.Message(arbitration_id=0x330, is_fd=True, data=bytes(12)), 0.01)
    assert "fd=True" in str(e.value)


def test_later_python_can_arguments_are_understood(bus_pair):
    """python-can 4.4 passes autostart and modifier_callback after duration."""
    a, b = bus_pair()
    task = a._send_periodic_internal([frame(0x340)], 0.01, None, False)  # pylint: disable=protected-access
    assert isinstance(task, AdapterPeriodicTask) and task.message_id is None
    assert b.recv(0.2) is None
    task.start()
    assert heard(b, 1)[0].arbitration_id == 0x340
    task.stop()
