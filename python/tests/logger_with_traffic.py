"""``python -m can.logger ARGS...`` as a user runs it, with another port of the
simulated bench sending to it: that bus lives inside one process, so the
traffic has to come from a thread of the logger's own process.

    python logger_with_traffic.py PROVIDER SENDER_UID -- LOGGER_ARGS...

The frames of ``TRAFFIC`` are sent once the logger's bus is open; when the
logger has handed all of them to its writer, the process gets the Ctrl-C that
ends a logger run."""

import os
import runpy
import signal
import sys
import threading

import can
from can_j2534.bus import J2534Bus

TRAFFIC = [
    can.Message(arbitration_id=0x123, data=b"\x01\x02\x03", is_extended_id=False),
    can.Message(arbitration_id=0x18DAF110, data=bytes(range(8)), is_extended_id=True),
    can.Message(arbitration_id=0x7E8, data=b"", is_extended_id=False),
    can.Message(arbitration_id=0x100, data=bytes(range(64)), is_extended_id=False, is_fd=True, bitrate_switch=True),
    can.Message(arbitration_id=0x1ABCDEF, data=bytes(range(12)), is_extended_id=True, is_fd=True),
]


def main():
    provider, sender_uid = sys.argv[1], sys.argv[2]
    logger_args = sys.argv[sys.argv.index("--") + 1:]
    sender = can.Bus(interface="j2534", provider=provider, channel=sender_uid, fd=True, data_bitrate=2000000)

    logger_open = threading.Event()
    all_logged = threading.Event()
    returned = [0]
    original_init, original_recv = J2534Bus.__init__, J2534Bus._recv_internal

    def init(self, *args, **kwargs):
        original_init(self, *args, **kwargs)
        logger_open.set()

    def recv_internal(self, timeout):
        # The logger asks again only after it wrote what it got before.
        if returned[0] >= len(TRAFFIC):
            all_logged.set()
        result = original_recv(self, timeout)
        if result[0] is not None:
            returned[0] += 1
        return result

    J2534Bus.__init__, J2534Bus._recv_internal = init, recv_internal

    def traffic():
        if logger_open.wait(10):
            for m in TRAFFIC:
                sender.send(m)
            all_logged.wait(10)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=traffic, daemon=True).start()
    sys.argv = ["can.logger", *logger_args]
    try:
        runpy.run_module("can.logger", run_name="__main__", alter_sys=True)
    finally:
        sender.shutdown()


if __name__ == "__main__":
    main()
