"""UdsConnection as udsoncan's Client uses it: entered, then for each request
empty_rxqueue, send and wait_frame(timeout, exception=True), then left; with the
bench's ECU. udsoncan is not installed here, so its side is these calls."""

import threading
import time

import pytest

from can_j2534 import IsoTpChannel, TimeoutException, UdsConnection

VIN = b"QVSIM0FD2CAN00042"
# The ECU's record 0x0201: 4092 bytes, byte i = i & 0xFF.
LONGEST_RECORD = bytes([0x62, 0x02, 0x01]) + bytes(i & 0xFF for i in range(4092))


def request(conn, payload, timeout=2.0):
    """One request as the Client makes it."""
    conn.empty_rxqueue()
    conn.send(payload)
    return conn.wait_frame(timeout=timeout, exception=True)


class Request:
    """What udsoncan's Request offers a connection."""

    def __init__(self, payload):
        self.payload = payload

    def get_payload(self):
        return self.payload


# Requests and the ECU's answers, in order: a session change shows in DID F186.
EXCHANGES = [
    (bytes([0x10, 0x03]), bytes([0x50, 0x03, 0x00, 0x32, 0x01, 0xF4])),
    (bytes([0x22, 0xF1, 0x86]), bytes([0x62, 0xF1, 0x86, 0x03])),
    (Request(bytes([0x22, 0xF1, 0x90])), bytes([0x62, 0xF1, 0x90]) + VIN),
    (bytes([0x22, 0x02, 0x01]), LONGEST_RECORD),
    (bytes([0x10, 0x01]), bytes([0x50, 0x01, 0x00, 0x32, 0x01, 0xF4])),
    (bytes([0x3E, 0x00]), bytes([0x7E, 0x00])),
    (bytes([0x22, 0x12, 0x34]), bytes([0x7F, 0x22, 0x31])),  # a negative answer is an answer
]

SETUPS = {
    "classic 11-bit": {},
    "CAN FD, TX_DL 64": {"fd": True, "tx_dl": 64},
    "classic 29-bit": {"extended": True, "request_id": 0x18DA10F1, "response_id": 0x18DAF110},
}


@pytest.mark.parametrize("options", SETUPS.values(), ids=SETUPS.keys())
def test_the_clients_calls_with_the_ecu(provider, ports, options):
    conn = UdsConnection(provider, ports[0], **options)
    assert not conn.is_open()
    with conn as entered:
        assert entered is conn and conn.is_open()
        for sent, answer in EXCHANGES:
            assert request(conn, sent) == answer
    assert not conn.is_open()
    with IsoTpChannel(provider, ports[0]):  # the port is free again
        pass


def test_a_silent_ecu_times_out_with_the_clients_exception(provider, ports):
    with UdsConnection(provider, ports[0], request_id=0x7E1, response_id=0x7E9) as conn:
        started = time.monotonic()
        with pytest.raises(TimeoutException) as e:
            request(conn, bytes([0x3E, 0x00]), timeout=0.2)
        assert time.monotonic() - started >= 0.2
        assert "0.2" in str(e.value)
        conn.send(bytes([0x3E, 0x00]))
        assert conn.wait_frame(timeout=0.1) is None  # without exception=True


def test_the_exception_is_udsoncans_where_it_is_installed():
    try:
        from udsoncan.exceptions import TimeoutException as Theirs  # pylint: disable=import-outside-toplevel
    except ImportError:
        assert issubclass(TimeoutException, TimeoutError)
        return
    assert TimeoutException is Theirs


def test_suppressed_answers_and_a_stale_one_are_not_taken_for_the_next(provider, ports):
    with UdsConnection(provider, ports[0]) as conn:
        conn.send(bytes([0x3E, 0x80]))  # suppress positive response: no answer
        with pytest.raises(TimeoutException):
            conn.wait_frame(timeout=0.1, exception=True)
        conn.send(bytes([0x3E, 0x00]))
        time.sleep(0.3)  # its answer arrives meanwhile
        assert request(conn, bytes([0x22, 0xF1, 0x90])) == bytes([0x62, 0xF1, 0x90]) + VIN


def test_open_and_close_are_idempotent_and_a_closed_connection_refuses(provider, ports):
    conn = UdsConnection(provider, ports[0])
    assert conn.open() is conn
    conn.open()
    conn.close()
    conn.close()
    with pytest.raises(RuntimeError, match="not open"):
        conn.send(bytes([0x3E, 0x00]))
    with pytest.raises(RuntimeError, match="not open"):
        conn.wait_frame(timeout=0.1, exception=True)
    assert conn.wait_frame(timeout=0.1) is None
    with conn:  # opens again
        assert request(conn, bytes([0x3E, 0x00])) == bytes([0x7E, 0x00])


@pytest.mark.parametrize("options", SETUPS.values(), ids=SETUPS.keys())
def test_the_largest_request_reaches_the_ecu_and_a_longer_one_is_refused_unsent(provider, ports, options):
    conn = UdsConnection(provider, ports[0], **options)
    largest = conn.max_request_size  # known before the port opens: a download plans its blocks with it
    assert largest == (4124 if options.get("fd") else 4095)
    with conn:
        block = bytes([0x36, 0x01]) + bytes(range(256)) * 17
        assert request(conn, block[:largest]) == bytes([0x76, 0x01])  # the ECU took it whole
        with pytest.raises(ValueError, match=f"1 to {largest} bytes, not {largest + 1}"):
            conn.send(block[:largest + 1])
        assert request(conn, bytes([0x3E, 0x00])) == bytes([0x7E, 0x00])  # nothing of it went out


# Each thread's requests and their answers: none may get another's.
THREAD_REQUESTS = [
    (bytes([0x22, 0xF1, 0x90]), bytes([0x62, 0xF1, 0x90]) + VIN),
    (bytes([0x22, 0xF1, 0x86]), bytes([0x62, 0xF1, 0x86, 0x01])),
    (bytes([0x3E, 0x00]), bytes([0x7E, 0x00])),
    (bytes([0x22, 0x02, 0x01]), LONGEST_RECORD),
    (bytes([0x22, 0x12, 0x34]), bytes([0x7F, 0x22, 0x31])),
]


def test_threads_sharing_a_connection_each_get_their_own_answers(provider, ports):
    """Four threads making requests as udsoncan's Client does, and one sending
    TesterPresent with the positive answer suppressed, on one connection."""
    rounds = 40
    wrong = []
    with UdsConnection(provider, ports[0]) as conn:
        def client(sent, answer):
            for i in range(rounds):
                try:
                    got = request(conn, sent)
                except Exception as e:  # pylint: disable=broad-except
                    got = e
                if got != answer:
                    wrong.append((sent.hex(), i, got if isinstance(got, Exception) else got[:8].hex()))

        def keep_alive():
            for _ in range(rounds):
                conn.empty_rxqueue()
                conn.send(bytes([0x3E, 0x80]))

        threads = [threading.Thread(target=client, args=pair) for pair in THREAD_REQUESTS]
        threads.append(threading.Thread(target=keep_alive))
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not any(t.is_alive() for t in threads), "a thread still waits for its turn"
    assert not wrong, f"{len(wrong)} wrong answers, the first: {wrong[:3]}"


def test_a_request_whose_thread_ended_gives_its_turn_up(provider, ports):
    with UdsConnection(provider, ports[0]) as conn:
        starter = threading.Thread(target=conn.empty_rxqueue)  # a request begun, never sent
        starter.start()
        starter.join()
        assert request(conn, bytes([0x3E, 0x00])) == bytes([0x7E, 0x00])
