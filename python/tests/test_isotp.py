"""Whole ISO 15765 messages through the provider's transport, with the bench's ECU."""

import pytest

from can_j2534 import IsoTpChannel, J2534Error, Library

# The ECU's record 0x0201 is 4092 bytes, byte i = i & 0xFF: a 4095-byte answer.
LONGEST_RECORD = bytes([0x62, 0x02, 0x01]) + bytes(i & 0xFF for i in range(4092))
# TransferData of 4095 bytes: the ECU answers 76 <block>.
TRANSFER = bytes([0x36, 0x01]) + bytes((i * 13) & 0xFF for i in range(4093))

SETUPS = {
    "classic 11-bit": {},
    "classic 29-bit": {"extended": True, "request_id": 0x18DA10F1, "response_id": 0x18DAF110},
    "CAN FD, TX_DL 64": {"fd": True, "tx_dl": 64},
    "blocks of 8, STmin 1 ms": {"block_size": 8, "st_min": 1},
}


@pytest.fixture
def library(provider):
    return Library.load(provider)


@pytest.mark.parametrize("setup", SETUPS.values(), ids=SETUPS.keys())
def test_4095_bytes_both_ways_with_the_ecu(library, ports, setup):
    with IsoTpChannel(library, ports[0], **setup) as tester:
        assert tester.exchange(TRANSFER) == bytes([0x76, 0x01])
        assert tester.exchange(bytes([0x22, 0x02, 0x01])) == LONGEST_RECORD
        assert tester.exchange(bytes([0x22, 0xF1, 0x90])) == b"\x62\xF1\x90QVSIM0FD2CAN00042"


def test_a_single_frame_exchange_leaves_nothing_behind(library, ports):
    with IsoTpChannel(library, ports[0]) as tester:
        tester.send(bytes([0x3E, 0x00]))
        assert tester.recv(2) == bytes([0x7E, 0x00])
        assert tester.recv(0.05) is None


def test_a_segmented_request_nobody_answers_times_out_with_the_providers_text(library, ports):
    with IsoTpChannel(library, ports[0], request_id=0x7E1, response_id=0x7E9) as tester:
        with pytest.raises(J2534Error) as e:
            tester.send(TRANSFER[:100], timeout=3)
        assert e.value.function == "PassThruWriteMsgs"
        assert e.value.status_name in ("ERR_TIMEOUT", "ERR_FAILED") and e.value.text
        assert library.path in str(e.value)
        with pytest.raises(TimeoutError):
            tester.exchange(bytes([0x3E, 0x00]), timeout=0.2)


def test_sizes_the_transport_cannot_carry_are_refused_before_sending(library, ports):
    with IsoTpChannel(library, ports[0]) as tester:
        for size in (0, 4096):
            with pytest.raises(ValueError):
                tester.send(bytes(size))


def test_a_refused_setting_closes_what_was_opened(library, ports):
    with pytest.raises(J2534Error) as e:
        IsoTpChannel(library, ports[0], st_min=0x80)
    assert e.value.function == "PassThruIoctl" and e.value.status_name == "ERR_INVALID_IOCTL_VALUE"
    assert "STmin" in e.value.text
    with IsoTpChannel(library, ports[0]) as tester:  # the port is free again
        assert tester.exchange(bytes([0x3E, 0x00])) == bytes([0x7E, 0x00])
