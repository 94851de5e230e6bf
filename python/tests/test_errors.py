"""Every way the interface fails: a python-can exception that names the
provider's path, the status with its name, and the provider's own text."""

import threading

import can
import pytest

from can_j2534 import IsoTpChannel, J2534Bus, J2534Error
from conftest import SIMULATOR


def open_bus(provider, channel, **options):
    return can.Bus(interface="j2534", provider=provider, channel=channel, **options)


def test_a_missing_provider_is_named(tmp_path):
    missing = tmp_path / "nowhere" / "QVJ2534.so"
    with pytest.raises(can.CanInitializationError) as e:
        open_bus(str(missing), None)
    assert str(missing) in str(e.value) and "no such file" in str(e.value)


def test_without_provider_or_environment_the_way_to_name_one_is_said(monkeypatch):
    monkeypatch.delenv("J2534_PROVIDER", raising=False)
    with pytest.raises(can.CanInitializationError) as e:
        can.Bus(interface="j2534", channel=None)
    assert "J2534_PROVIDER" in str(e.value) and "provider=" in str(e.value)


def test_the_environment_names_the_provider(monkeypatch, provider, ports):
    monkeypatch.setenv("J2534_PROVIDER", provider)
    with can.Bus(interface="j2534", channel=ports[0]) as bus:
        assert bus.provider_path == provider
    monkeypatch.setenv("J2534_PROVIDER", "/no/such/provider.so")
    with pytest.raises(can.CanInitializationError) as e:
        can.Bus(interface="j2534", channel=ports[0])
    assert "/no/such/provider.so" in str(e.value) and "J2534_PROVIDER" in str(e.value)


def test_a_library_that_is_no_provider_is_refused():
    with pytest.raises(can.CanInitializationError) as e:
        open_bus(str(SIMULATOR), None)
    assert str(SIMULATOR) in str(e.value) and "does not export PassThruOpen" in str(e.value)


def test_a_file_that_is_no_library_is_refused(tmp_path):
    fake = tmp_path / "provider.so"
    fake.write_text("not a library")
    with pytest.raises(can.CanInitializationError) as e:
        open_bus(str(fake), None)
    assert str(fake) in str(e.value) and "cannot be loaded" in str(e.value)


# Channel and options the provider refuses at PassThruOpen, PassThruConnect or SET_CONFIG.
REFUSED = {
    "unknown channel UID": ("000000000000000000000000:1", {}, "PassThruOpen", 0x08),
    "bit rate": (0, {"bitrate": 500500}, "PassThruConnect", 0x19),
    "data phase rate": (0, {"fd": True, "data_bitrate": 3333333}, "PassThruIoctl", None),
}


@pytest.mark.parametrize("channel,options,function,status", REFUSED.values(), ids=REFUSED.keys())
def test_what_the_provider_refuses_at_the_start_is_told(provider, ports, channel, options, function, status):
    name = ports[channel] if isinstance(channel, int) else channel
    with pytest.raises(can.CanInitializationError) as e:
        open_bus(provider, name, **options)
    text = str(e.value)
    assert function in text and provider in text and name in text
    assert " (0x" in text and "ERR_" in text, text
    if status is not None:
        assert e.value.error_code == status, text
    # Nothing stays open: the same port opens now.
    open_bus(provider, name if isinstance(channel, int) else ports[0]).shutdown()


def test_an_absent_port_is_told_with_the_ports_there_are(provider, ports):
    with pytest.raises(can.CanInitializationError) as e:
        open_bus(provider, "000000000000000000000000:1")
    assert f"connected now: {ports[0]}, {ports[1]}" in str(e.value)


def uid_without_port(ports):
    return ports[0].split(":")[0]


# Channels that are no channel UID: what is wrong, and what one looks like.
NOT_A_CHANNEL = {
    "a number": (lambda ports: 0, "channel=0 (int) is not a device name"),
    "a text": (lambda ports: "FOO", "'FOO' is not a channel UID"),
    "two words": (lambda ports: "port one", "'port one' is not a channel UID"),
    "a UID without its port": (lambda ports: uid_without_port(ports),
                               f"names an adapter but not its port: add ':' and the port number, such as "),
    "a port with a leading zero": (lambda ports: uid_without_port(ports) + ":01", "no valid port number"),
    "a port beyond 65535": (lambda ports: uid_without_port(ports) + ":65536", "no valid port number"),
    "empty": (lambda ports: "", "the device name is empty"),
}


@pytest.mark.parametrize("make,reason", NOT_A_CHANNEL.values(), ids=NOT_A_CHANNEL.keys())
def test_a_channel_that_is_no_channel_uid_is_told_what_is_wrong(provider, ports, make, reason):
    channel = make(ports)
    with pytest.raises(can.CanInitializationError) as e:
        open_bus(provider, channel)
    text = str(e.value)
    assert reason in text, text
    assert "24 upper-case hexadecimal digits, ':' and the port number" in text
    assert f"connected now: {ports[0]}, {ports[1]}" in text
    assert not text.startswith("Cannot read") and "termination" not in text
    assert reopens(provider, ports[0])


def test_a_channel_uid_in_lower_case_opens(provider, ports):
    with open_bus(provider, ports[0].lower()) as bus:
        assert ports[0] in bus.channel_info
    with open_bus(provider, "J2534-2:" + ports[1].lower()):
        pass


def reopens(provider, uid):
    open_bus(provider, uid).shutdown()
    return True


# Rates the adapter cannot make, as the bus and IsoTpChannel say it.
UNMADE_RATES = {
    "not a whole kbit/s": ({"fd": True, "data_bitrate": 3333333}, "a CAN FD data phase of 3333333 bit/s"),
    "a data rate the clock cannot divide": ({"fd": True, "data_bitrate": 3333000},
                                           "a CAN FD data phase of 3333000 bit/s"),
    "above the adapter's data phase": ({"fd": True, "data_bitrate": 10000000},
                                       "a CAN FD data phase of 10000000 bit/s"),
    "a nominal rate": ({"bitrate": 500500}, "a bit rate of 500500 bit/s"),
    "a nominal rate the clock cannot divide": ({"bitrate": 333000}, "a bit rate of 333000 bit/s"),
}


@pytest.mark.parametrize("options,rate", UNMADE_RATES.values(), ids=UNMADE_RATES.keys())
def test_a_rate_the_adapter_cannot_make_says_so(provider, ports, options, rate):
    with pytest.raises(can.CanInitializationError) as e:
        open_bus(provider, ports[0], **options)
    assert f"the adapter cannot make {rate}" in str(e.value)
    with pytest.raises(J2534Error) as e:
        IsoTpChannel(provider, ports[0], **options)
    assert f"the adapter cannot make {rate}" in str(e.value)
    assert reopens(provider, ports[0])


@pytest.mark.parametrize("options", [{"bitrate": "fast"}, {"bitrate": 500000.5}, {"fd": True, "data_bitrate": "x"},
                                     {"bitrate": 0}], ids=str)
def test_a_rate_that_is_no_number_is_refused_before_opening(provider, ports, options):
    # The class itself: can.Bus turns such values into ints (or fails) before.
    with pytest.raises(ValueError) as e:
        J2534Bus(provider=provider, channel=ports[0], **options)
    assert next(iter(k for k in options if k != "fd")) in str(e.value)
    assert reopens(provider, ports[0])


def test_a_port_in_use_is_refused_and_named(provider, ports):
    with open_bus(provider, ports[0]):
        with pytest.raises(can.CanInitializationError) as e:
            open_bus(provider, ports[0])
        assert "PassThruOpen" in str(e.value) and ports[0] in str(e.value)


def test_a_closed_bus_refuses_every_call(provider, ports):
    bus = open_bus(provider, ports[0])
    bus.shutdown()
    bus.shutdown()  # a second shutdown does nothing
    for call in (lambda: bus.send(can.Message(arbitration_id=1)), lambda: bus.recv(0),
                 bus.flush_tx_buffer, lambda: bus.set_filters([{"can_id": 1, "can_mask": 1}])):
        with pytest.raises(can.CanOperationError) as e:
            call()
        assert "shut down" in str(e.value) and provider in str(e.value)


def test_a_recv_waiting_in_another_thread_ends_when_the_bus_is_shut_down(provider, ports):
    bus = open_bus(provider, ports[0])
    outcome = []

    def wait():
        try:
            outcome.append(bus.recv(None))
        except can.CanOperationError as e:
            outcome.append(e)

    waiter = threading.Thread(target=wait)
    waiter.start()
    bus.shutdown()
    waiter.join(5)
    assert not waiter.is_alive()
    assert isinstance(outcome[0], can.CanOperationError)


# Frames that no CAN bus carries, or that the channel does not.
BAD_FRAMES = {
    "11-bit identifier above 0x7FF": (can.Message(arbitration_id=0x800, is_extended_id=False),
                                      "CAN identifier out of range"),
    "29-bit identifier above 0x1FFFFFFF": (can.Message(arbitration_id=0x20000000, is_extended_id=True),
                                           "CAN identifier out of range"),
    "nine bytes on classic CAN": (can.Message(arbitration_id=1, data=bytes(9)), "Invalid frame payload length"),
    "remote frame": (can.Message(arbitration_id=1, is_remote_frame=True), "no remote frames"),
    "error frame": (can.Message(arbitration_id=1, is_error_frame=True), "no error frames"),
    "CAN FD frame on a classic bus": (can.Message(arbitration_id=1, is_fd=True, data=bytes(12)), "fd=True"),
    "more than 64 bytes": (can.Message(arbitration_id=1, is_fd=True, data=bytes(65)), "65 data bytes"),
}


@pytest.mark.parametrize("message,reason", BAD_FRAMES.values(), ids=BAD_FRAMES.keys())
def test_a_bad_frame_is_refused_with_the_reason(provider, ports, message, reason):
    with open_bus(provider, ports[0]) as bus:
        with pytest.raises(can.CanOperationError) as e:
            bus.send(message)
        assert reason in str(e.value)
        bus.send(can.Message(arbitration_id=0x7FF, is_extended_id=False))  # the bus goes on


def test_a_fd_frame_of_a_length_fd_does_not_have_is_refused(provider, ports):
    with open_bus(provider, ports[0], fd=True, data_bitrate=2000000) as bus:
        with pytest.raises(can.CanOperationError) as e:
            bus.send(can.Message(arbitration_id=1, is_fd=True, data=bytes(9)))
        text = str(e.value)
        assert "PassThruWriteMsgs" in text and "ERR_INVALID_MSG (0x0A)" in text
        assert "Invalid frame payload length" in text and provider in text


def test_an_unplugged_adapter_ends_reading_and_sending_with_the_providers_text(provider, ports, simulator):
    bus = open_bus(provider, ports[0])
    try:
        assert simulator.QVSIM_SetPlugged(0, 0) == 0
        with pytest.raises(can.CanOperationError) as e:
            for _ in range(100):  # the provider notices at its next status poll
                bus.recv(0.05)
        assert "ERR_DEVICE_NOT_CONNECTED" in str(e.value) and "PassThruReadMsgs" in str(e.value)
        with pytest.raises(can.CanOperationError) as e:
            bus.send(can.Message(arbitration_id=1))
        assert "ERR_DEVICE_NOT_CONNECTED" in str(e.value)
    finally:
        simulator.QVSIM_SetPlugged(0, 1)
        try:
            bus.shutdown()
        except can.CanOperationError:
            pass  # closing a lost device may report the loss once more
    open_bus(provider, ports[0]).shutdown()


def test_no_channel_opens_the_saved_selection(provider):
    # Nothing is saved in the test's settings folder and the bench has two
    # ports, so the provider asks for a choice.
    with pytest.raises(can.CanInitializationError) as e:
        open_bus(provider, None)
    assert "Select a device and channel" in str(e.value) and "the default device" in str(e.value)
