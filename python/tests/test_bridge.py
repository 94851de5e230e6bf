"""The provider through the bitness bridge: the machine read from a library's
header, the choice each mode makes, and python-can and ISO 15765 traffic with
the provider in a host process of its own (forced here: Linux has one bitness).
Windows takes the same route, through the same bridge library, on its own for
a provider of the other bitness."""

import os
import struct
import sys

import can
import pytest

from can_j2534 import IsoTpChannel, Library, LoadError
from can_j2534 import bridge

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="the host runs as a Linux process here")


def pe(machine: int) -> bytes:
    head = bytearray(0x100)
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x80)
    head[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", head, 0x84, machine)
    return bytes(head)


def elf(word_class: int, machine: int) -> bytes:
    head = bytearray(64)
    head[0:4] = b"\x7fELF"
    head[4] = word_class
    head[5] = 1
    struct.pack_into("<H", head, 18, machine)
    return bytes(head)


@pytest.mark.parametrize("content,machine", [
    (pe(0x014C), "x86"), (pe(0x8664), "x64"), (pe(0xAA64), "PE machine 0xAA64"),
    (elf(2, 62), "x64"), (elf(1, 3), "x86"), (b"MZ", None), (b"not a library", None), (b"", None),
], ids=["pe-x86", "pe-x64", "pe-arm64", "elf-x64", "elf-x86", "mz-only", "text", "empty"])
def test_the_machine_comes_from_the_librarys_header(tmp_path, content, machine):
    path = tmp_path / "library"
    path.write_bytes(content)
    assert bridge.library_machine(str(path)) == machine


@pytest.mark.parametrize("mode,content,bits,through", [
    ("auto", pe(0x014C), 64, True), ("auto", pe(0x014C), 32, False), ("auto", pe(0x8664), 64, False),
    ("auto", pe(0x8664), 32, True), ("auto", b"unreadable", 64, False), ("always", pe(0x8664), 64, True),
    ("never", pe(0x014C), 64, False),
], ids=["auto-x86-in-64", "auto-x86-in-32", "auto-x64-in-64", "auto-x64-in-32", "auto-unreadable", "always",
        "never"])
def test_each_mode_chooses_the_bridge_for_the_libraries_it_should(tmp_path, mode, content, bits, through):
    path = tmp_path / "provider.dll"
    path.write_bytes(content)
    assert bridge.wanted(mode, str(path), bits) is through


def test_an_unknown_mode_is_refused_with_the_choices(provider):
    with pytest.raises(LoadError, match="bridge='sometimes': expected one of auto, always, never"):
        Library.load(provider, bridge="sometimes")
    with pytest.raises(can.CanInitializationError, match="expected one of auto, always, never"):
        can.Bus(interface="j2534", provider=provider, bridge="sometimes")


def host_children():
    """This interpreter's child processes that are bridge hosts."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        if parent == os.getpid() and name.startswith("QVJ2534BridgeH"):
            found.append(int(entry))
    return found


def test_python_can_buses_through_the_bridge(provider, ports):
    assert Library.load(provider, bridge="always").bridged
    with can.Bus(interface="j2534", provider=provider, channel=ports[0], bridge="always") as sender, \
            can.Bus(interface="j2534", provider=provider, channel=ports[1], bridge="always") as receiver:
        assert host_children(), "no bridge host runs for this interpreter: the provider is not in a process of its own"
        sent = [can.Message(arbitration_id=0x100 + i, is_extended_id=False, data=[i, i, i]) for i in range(50)]
        for m in sent:
            sender.send(m, timeout=1)
        got = [receiver.recv(timeout=5) for _ in sent]
    assert [(m.arbitration_id, bytes(m.data)) for m in got if m] == [(m.arbitration_id, bytes(m.data)) for m in sent]


def test_iso15765_through_the_bridge(provider, ports):
    with IsoTpChannel(provider, ports[0], bridge="always") as ecu:
        assert ecu.library.bridged
        vin = ecu.exchange(bytes([0x22, 0xF1, 0x90]))
        assert vin[:3] == bytes([0x62, 0xF1, 0x90]) and len(vin) == 20
        record = ecu.exchange(bytes([0x22, 0x02, 0x01]))
        assert len(record) == 4095 and record[3:] == bytes(i & 0xFF for i in range(4092))
        ecu.send(bytes([0x36, 0x01]) + bytes(4093))
        assert ecu.recv(timeout=5) == bytes([0x76, 0x01])


def test_the_bridge_serves_one_provider_per_process(provider, tmp_path):
    Library.load(provider, bridge="always")
    other = tmp_path / "QVJ2534.so"
    other.write_bytes(open(provider, "rb").read())
    with pytest.raises(LoadError, match="through the bridge already"):
        Library.load(str(other), bridge="always")
