"""The bitness bridge: a provider this interpreter cannot load (a 32-bit DLL in a
64-bit Python), or one wanted in a process of its own, reached through the
bridge library of QVJ2534 (``QVJ2534Bridge.dll``, ``QVJ25332Bridge.dll`` in a
32-bit Python, ``QVJ2534Bridge.so`` on Linux). That library exports the
fourteen J2534 calls and forwards each to a host process of the provider's
bitness; it is the same client code the ``j2534`` program uses.

``bridge="auto"`` takes it when the provider's machine (read from its PE or
ELF header) is not the interpreter's, ``"always"`` always, ``"never"`` never.
One provider per process goes through the bridge.
"""

import ctypes
import os
import struct
import sys
import threading
from typing import Optional

MODES = ("auto", "always", "never")
TARGET_VARIABLE = "QVJ2534_BRIDGE_TARGET"  # read by the bridge library when it is loaded
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\QVJ2534"

_OWN_BITS = ctypes.sizeof(ctypes.c_void_p) * 8
_PE_MACHINES = {0x014C: "x86", 0x8664: "x64"}
_ELF_MACHINES = {3: "x86", 62: "x64"}


class BridgeError(OSError):
    """The bridge cannot serve the provider."""


def library_machine(path: str) -> Optional[str]:
    """``"x86"``, ``"x64"``, another machine's name, or None when the file is neither a
    PE nor a (little-endian) ELF file."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:4] == b"\x7fELF":
                if len(head) < 20 or head[5] != 1:
                    return None
                machine = struct.unpack_from("<H", head, 18)[0]
                return _ELF_MACHINES.get(machine, f"ELF machine {machine}")
            if head[:2] != b"MZ" or len(head) < 64:
                return None
            f.seek(struct.unpack_from("<I", head, 0x3C)[0])
            pe = f.read(6)
    except OSError:
        return None
    if len(pe) < 6 or pe[:4] != b"PE\0\0":
        return None
    machine = struct.unpack_from("<H", pe, 4)[0]
    return _PE_MACHINES.get(machine, f"PE machine 0x{machine:04X}")


def own_machine(pointer_bits: int = _OWN_BITS) -> str:
    return "x64" if pointer_bits == 64 else "x86"


def wanted(mode: str, path: str, pointer_bits: int = _OWN_BITS) -> bool:
    """Whether ``path`` is reached through the bridge under ``mode``."""
    if mode not in MODES:
        raise ValueError(f"bridge={mode!r}: expected one of {', '.join(MODES)}")
    if mode != "auto":
        return mode == "always"
    machine = library_machine(path)
    return machine is not None and machine != own_machine(pointer_bits)


def library_name(system: str = sys.platform, pointer_bits: int = _OWN_BITS) -> str:
    if system != "win32":
        return "QVJ2534Bridge.so"
    return "QVJ2534Bridge.dll" if pointer_bits == 64 else "QVJ25332Bridge.dll"


def _installation(pointer_bits: int) -> Optional[str]:
    """The folder of this bitness in the QVJ2534 installation (Windows)."""
    if sys.platform != "win32":
        return None
    import winreg  # pylint: disable=import-outside-toplevel
    try:
        with winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, UNINSTALL_KEY, 0,
                            winreg.KEY_READ | winreg.KEY_WOW64_64KEY) as key:
            folder = str(winreg.QueryValueEx(key, "InstallLocation")[0])
    except OSError:
        return None
    return os.path.join(folder, "x64" if pointer_bits == 64 else "x86")


def find_library(provider: str, pointer_bits: int = _OWN_BITS) -> str:
    """The bridge library of this interpreter's bitness: beside the provider (a
    build's folder), else in the QVJ2534 installation."""
    name = library_name(pointer_bits=pointer_bits)
    folders = [os.path.dirname(os.path.abspath(provider))]
    installed = _installation(pointer_bits)
    if installed:
        folders.append(installed)
    for folder in folders:
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate):
            return candidate
    raise BridgeError(f"J2534 provider {provider} needs the bitness bridge, and {name} is not in "
                      f"{' or '.join(folders)} (it comes with QUARVIS J2534)")


_lock = threading.Lock()
_target: Optional[str] = None  # what the process's bridge library forwards to


def load(provider: str, loader):
    """The bridge library, loaded with ``loader`` (``ctypes.CDLL`` / ``WinDLL``) to
    forward to ``provider``."""
    global _target  # pylint: disable=global-statement
    with _lock:
        if _target is not None and _target != provider:
            raise BridgeError(f"J2534 provider {provider}: this process reaches {_target} through the bridge "
                              f"already, and the bridge serves one provider per process")
        path = find_library(provider)
        # The library takes its target when it is loaded: the variable is set
        # for that moment only.
        before = os.environ.get(TARGET_VARIABLE)
        os.environ[TARGET_VARIABLE] = provider
        try:
            dll = loader(path)
        finally:
            if before is None:
                del os.environ[TARGET_VARIABLE]
            else:
                os.environ[TARGET_VARIABLE] = before
        _target = provider
    return dll
