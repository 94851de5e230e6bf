"""Speed of the Python side on the wire-timed simulated bus, each figure as a
share of the wire's own time for the same frames (wire_time.py, the model the
simulated bus runs on):

- ISO 15765, 4095 bytes to the ECU and 4095 bytes from it, through the
  binding (IsoTpChannel), classic CAN and CAN FD;
- a raw burst sent through python-can on one port and received on the other,
  and the same burst through the binding alone;
- the C++ client's ISO 15765 figures in the same run, when ``j2534`` is beside
  the provider.

    python3 bench_python.py [--provider PATH] [--rounds N] [--frames N]

The provider's settings, lock and log folders go to a temporary folder."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import wire_time  # noqa: E402  pylint: disable=wrong-import-position

UID = "51560A1C000123456789ABCD"
NOMINAL, DATA = 500000, 2000000
WIRE_BENCH = {
    "adapters": [{"uid": UID, "model": "QUARVIS CAN FD Duo (simulated)", "serial": "QS2400012345", "vid": "0x5156", "pid": "0x0002",
                  "ports": [{"number": 1, "capabilities": "0x0006", "bus": "bus0"},
                            {"number": 2, "capabilities": "0x0006", "bus": "bus0"}]}],
    "buses": [{"name": "bus0", "timing": "wire",
               "nodes": [{"type": "diagnostic",
                          "addresses": [{"request": "0x7E0", "functional": "0x7DF", "response": "0x7E8"}]}]}],
}


def isolate() -> None:
    """Fresh folders for the provider's state and a wire-timed bench, before
    the provider is loaded."""
    root = Path(tempfile.mkdtemp(prefix="qvj-python-bench-"))
    for name, sub in (("QVJ2534_SETTINGS_DIR", "settings"), ("QVJ2534_LOCK_DIR", "locks"),
                      ("LOCALAPPDATA", "localappdata")):
        (root / sub).mkdir()
        os.environ[name] = str(root / sub)
    bench = root / "wire-bench.json"
    bench.write_text(json.dumps(WIRE_BENCH))
    os.environ["QVAPI_SIM_CONFIG"] = str(bench)


def report(label: str, ideal_s: float, measured_s: float) -> None:
    print(f"  {label:58s} wire {ideal_s * 1000:8.1f} ms  measured {measured_s * 1000:8.1f} ms  "
          f"{ideal_s / measured_s:5.2f} of the wire")


def isotp(provider: str, rounds: int) -> None:
    from can_j2534 import IsoTpChannel  # pylint: disable=import-outside-toplevel
    transfer = bytes([0x36, 0x01]) + bytes((i * 13) & 0xFF for i in range(4093))
    read_record = bytes([0x22, 0x02, 0x01])
    for fd in (False, True):
        tx_dl = 64 if fd else 8
        with IsoTpChannel(provider, f"{UID}:1", fd=fd, tx_dl=64 if fd else None, data_bitrate=DATA) as tester:
            for label, request, answer_size in (("to the ECU (TransferData)", transfer, 2),
                                                ("from the ECU (DID 0201)", read_record, 4095)):
                tester.exchange(bytes([0x3E, 0x00]))  # the channel is warm
                times = []
                for _ in range(rounds):
                    start = time.perf_counter()
                    answer = tester.exchange(request)
                    times.append(time.perf_counter() - start)
                    assert len(answer) == answer_size and answer[0] == request[0] + 0x40, answer[:3]
                ideal = wire_time.isotp_exchange_wire_s(len(request), answer_size, tx_dl, NOMINAL, DATA, fd)
                kind = "CAN FD TX_DL 64" if fd else "classic"
                report(f"ISO 15765 4095 bytes {label}, {kind}, mean of {rounds}", ideal, sum(times) / len(times))
                report(f"ISO 15765 4095 bytes {label}, {kind}, best of {rounds}", ideal, min(times))


def burst(provider: str, frames: int) -> None:
    import can  # pylint: disable=import-outside-toplevel
    for fd, size in ((False, 8), (True, 64)):
        options = {"interface": "j2534", "provider": provider, "fd": fd, "data_bitrate": DATA}
        with can.Bus(channel=f"{UID}:1", **options) as a, can.Bus(channel=f"{UID}:2", **options) as b:
            messages = [can.Message(arbitration_id=0x100 + i % 0x600, is_extended_id=False,
                                    data=(i.to_bytes(4, "little") * 16)[:size], is_fd=fd, bitrate_switch=fd)
                        for i in range(frames)]
            received = []
            done = threading.Event()

            def receive():
                while len(received) < frames:
                    m = b.recv(2)
                    if m is None:
                        break
                    received.append(time.perf_counter())
                done.set()

            reader = threading.Thread(target=receive)
            reader.start()
            start = time.perf_counter()
            for m in messages:
                a.send(m, timeout=5)
            reader.join()
            if len(received) != frames:
                raise SystemExit(f"raw burst: {len(received)} of {frames} frames arrived")
            ideal = frames / wire_time.frames_per_second(size, NOMINAL, DATA, fd)
            kind = "64-byte CAN FD frames, BRS" if fd else "8-byte frames"
            report(f"raw burst through python-can, {frames} {kind}", ideal, received[-1] - start)


def binding_burst(provider: str, frames: int) -> None:
    """The same burst through the binding alone, 64 frames a write and 32 a
    read: what the provider allows on this machine now, for comparison."""
    from can_j2534 import Library, passthru as pt  # pylint: disable=import-outside-toplevel
    library = Library.load(provider)
    with library.open(f"{UID}:1") as first, library.open(f"{UID}:2") as second:
        sender = first.connect(pt.CAN, 0, NOMINAL)
        receiver = second.connect(pt.CAN, 0, NOMINAL)
        receiver.start_filter(pt.PASS_FILTER, pt.make_message(pt.CAN, 0), pt.make_message(pt.CAN, 0))
        batch = (pt.PASSTHRU_MSG * 64)()
        for i in range(64):
            batch[i] = pt.make_message(pt.CAN, 0x100 + i, bytes(8))
        arrived = [0, 0.0]

        def receive():
            buffer = (pt.PASSTHRU_MSG * 32)()
            while arrived[0] < frames:
                status, n = receiver.read(buffer, 32, 0)
                if n == 0:
                    status, n = receiver.read(buffer, 1, 2000)
                    if n == 0:
                        return
                arrived[0] += n
                arrived[1] = time.perf_counter()

        reader = threading.Thread(target=receive)
        reader.start()
        start = time.perf_counter()
        sent = 0
        while sent < frames:
            status, n = sender.write(batch, min(64, frames - sent), 0)
            sent += n
            if status == pt.ERR_BUFFER_FULL:
                time.sleep(0.0005)
            elif status != pt.STATUS_NOERROR:
                raise library.error("PassThruWriteMsgs", status)
        reader.join()
        if arrived[0] != frames:
            raise SystemExit(f"binding burst: {arrived[0]} of {frames} frames arrived")
        ideal = frames / wire_time.frames_per_second(8, NOMINAL)
        report(f"raw burst through the binding, {frames} 8-byte frames", ideal, arrived[1] - start)


def main() -> None:
    default = Path(__file__).resolve().parents[2] / "build" / "linux-release" / "bin" / "QVJ2534.so"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--provider", default=str(default))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--frames", type=int, default=5000)
    args = parser.parse_args()
    isolate()
    print(f"{args.provider}, simulated wire-timed bus, {NOMINAL // 1000} kbit/s, CAN FD data phase {DATA // 1000} kbit/s")
    isotp(args.provider, args.rounds)
    burst(args.provider, args.frames)
    binding_burst(args.provider, args.frames)
    client = Path(args.provider).with_name("j2534")
    if client.is_file():
        # The C++ client on the same bench now: what the provider gives a
        # native caller under the machine's present load.
        print(f"{client} isotp-bench, for comparison:")
        for fd in ([], ["--fd", "--txdl", "64"]):
            run = subprocess.run([str(client), "--device", f"{UID}:1", "--wire", *fd, "isotp-bench"],
                                 capture_output=True, text=True, check=False)
            print("".join(line + "\n" for line in run.stdout.splitlines()[1:]), end="")


if __name__ == "__main__":
    main()
