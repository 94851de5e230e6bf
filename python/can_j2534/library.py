"""A J2534 provider library loaded with ctypes: its fourteen exports, devices and channels.

Every failed call raises :class:`J2534Error` with the status, its name and the
provider's own ``PassThruGetLastError`` text, read on the same thread right
after the call (the text is kept per thread).
"""

import ctypes
import os
import sys
import threading
from ctypes import POINTER, byref, c_char_p, c_uint32, c_void_p
from typing import Dict, List, Optional, Sequence, Tuple

from . import bridge as bitness_bridge
from . import passthru as pt
from .passthru import PASSTHRU_MSG, SCONFIG, SCONFIG_LIST


def calling_convention(system: str = sys.platform, pointer_bits: int = ctypes.sizeof(c_void_p) * 8) -> str:
    """``"stdcall"`` for 32-bit Windows, where the exports are ``__stdcall``; the C
    convention elsewhere (64-bit Windows has only one)."""
    return "stdcall" if system == "win32" and pointer_bits == 32 else "cdecl"


def loader_name(system: str = sys.platform, pointer_bits: int = ctypes.sizeof(c_void_p) * 8) -> str:
    """The ctypes loader that makes calls in that convention."""
    return "WinDLL" if calling_convention(system, pointer_bits) == "stdcall" else "CDLL"


_MSG_P = POINTER(PASSTHRU_MSG)
_U32_P = POINTER(c_uint32)

# name: argument types; every export returns a 32-bit status.
_EXPORTS = {
    "PassThruOpen": (c_void_p, _U32_P),
    "PassThruClose": (c_uint32,),
    "PassThruConnect": (c_uint32, c_uint32, c_uint32, c_uint32, _U32_P),
    "PassThruDisconnect": (c_uint32,),
    "PassThruReadMsgs": (c_uint32, _MSG_P, _U32_P, c_uint32),
    "PassThruWriteMsgs": (c_uint32, _MSG_P, _U32_P, c_uint32),
    "PassThruStartPeriodicMsg": (c_uint32, _MSG_P, _U32_P, c_uint32),
    "PassThruStopPeriodicMsg": (c_uint32, c_uint32),
    "PassThruStartMsgFilter": (c_uint32, c_uint32, _MSG_P, _MSG_P, _MSG_P, _U32_P),
    "PassThruStopMsgFilter": (c_uint32, c_uint32),
    "PassThruSetProgrammingVoltage": (c_uint32, c_uint32, c_uint32),
    "PassThruReadVersion": (c_uint32, c_char_p, c_char_p, c_char_p),
    "PassThruGetLastError": (c_char_p,),
    "PassThruIoctl": (c_uint32, c_uint32, c_void_p, c_void_p),
}


class J2534Error(Exception):
    """A J2534 call that did not succeed."""

    def __init__(self, function: str, status: int, text: str, path: str, reason: str = ""):
        self.function = function
        self.status = status
        self.status_name = pt.status_name(status)
        self.text = text
        self.path = path
        self.reason = reason
        call = f"{function} failed: {self.status_name} (0x{status:02X}): {text or '(no text)'} [{path}]"
        super().__init__(f"{reason}: {call}" if reason else call)

    def because(self, reason: str) -> "J2534Error":
        """The same failure with what it means for the caller said first."""
        return J2534Error(self.function, self.status, self.text, self.path, reason)


class LoadError(OSError):
    """The provider library cannot be loaded or lacks an export."""


class Library:
    """One loaded provider library. :meth:`load` gives every caller of one path the same object.

    ``bridge`` chooses the bitness bridge (:mod:`can_j2534.bridge`): on its own
    when the provider was built for another machine than the interpreter
    (``"auto"``), ``"always"`` (the provider in a process of its own), or
    ``"never"``."""

    _loaded: Dict[Tuple[str, bool], "Library"] = {}
    _loaded_lock = threading.Lock()

    @classmethod
    def load(cls, path: str, bridge: str = "auto") -> "Library":
        # A full path, so the loader never searches its directories for a bare name.
        full = os.path.abspath(os.fspath(path))
        try:
            bridged = bitness_bridge.wanted(bridge, full)
        except ValueError as e:
            raise LoadError(str(e)) from None
        with cls._loaded_lock:
            lib = cls._loaded.get((full, bridged))
            if lib is None:
                lib = cls._loaded[(full, bridged)] = cls(full, bridged)
            return lib

    def __init__(self, path: str, bridged: bool = False):
        self.path = path
        self.bridged = bridged
        if not os.path.isfile(path):
            raise LoadError(f"J2534 provider {path}: no such file")
        loader = getattr(ctypes, loader_name())
        try:
            self._dll = bitness_bridge.load(path, loader) if bridged else loader(path)
        except OSError as e:
            machine = bitness_bridge.library_machine(path)
            hint = ""
            if not bridged and machine not in (None, bitness_bridge.own_machine()):
                hint = (f" (a {machine} library in a {bitness_bridge.own_machine()} interpreter: "
                        f"bridge=\"auto\" reaches it through the bitness bridge)")
            raise LoadError(f"J2534 provider {path} cannot be loaded: {e}{hint}") from e
        self._functions = {}
        for name, argtypes in _EXPORTS.items():
            try:
                function = getattr(self._dll, name)
            except AttributeError:
                raise LoadError(f"J2534 provider {path} does not export {name}") from None
            function.argtypes = argtypes
            function.restype = c_uint32
            self._functions[name] = function
        # Attributes for the calls on every message, without a dictionary look-up.
        self.read_msgs = self._functions["PassThruReadMsgs"]
        self.write_msgs = self._functions["PassThruWriteMsgs"]

    def last_error(self) -> str:
        text = ctypes.create_string_buffer(256)  # the interface allows 80
        self._functions["PassThruGetLastError"](text)
        return text.value.decode("latin-1")

    def error(self, function: str, status: int) -> J2534Error:
        """The exception for a failed call; call it right after the call, on its thread."""
        return J2534Error(function, status, self.last_error(), self.path)

    def call(self, function: str, *args) -> None:
        status = self._functions[function](*args)
        if status != pt.STATUS_NOERROR:
            raise self.error(function, status)

    def open(self, name: Optional[str] = None) -> "Device":
        """``PassThruOpen``: ``name`` is the provider's device name, None its default."""
        device = c_uint32(0)
        self.call("PassThruOpen", name.encode() if name is not None else None, byref(device))
        return Device(self, device.value, name)


class Device:
    def __init__(self, library: Library, device_id: int, name: Optional[str]):
        self.library = library
        self.id = device_id
        self.name = name
        self.closed = False

    def read_version(self) -> Tuple[str, str, str]:
        """Firmware, library and API versions."""
        texts = [ctypes.create_string_buffer(256) for _ in range(3)]  # the interface allows 80
        self.library.call("PassThruReadVersion", self.id, *texts)
        firmware, dll, api = (t.value.decode("latin-1") for t in texts)
        return firmware, dll, api

    def connect(self, protocol: int, flags: int, bitrate: int) -> "Channel":
        channel = c_uint32(0)
        self.library.call("PassThruConnect", self.id, protocol, flags, bitrate, byref(channel))
        return Channel(self, channel.value, protocol)

    def close(self) -> None:
        if not self.closed:
            self.closed = True
            self.library.call("PassThruClose", self.id)

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class Channel:
    """A connected protocol channel. Reading and writing go straight to the
    provider; the other calls raise :class:`J2534Error` on failure."""

    def __init__(self, device: Device, channel_id: int, protocol: int):
        self.device = device
        self.library = device.library
        self.id = channel_id
        self.protocol = protocol
        self.disconnected = False

    def write(self, messages: "ctypes.Array[PASSTHRU_MSG]", count: int, timeout_ms: int) -> Tuple[int, int]:
        """``PassThruWriteMsgs`` of the first ``count`` records: (status, number accepted).
        The caller decides which statuses are failures (ERR_BUFFER_FULL is a wait)."""
        n = c_uint32(count)
        status = self.library.write_msgs(self.id, messages, byref(n), timeout_ms)
        return status, n.value

    def read(self, buffer: "ctypes.Array[PASSTHRU_MSG]", count: int, timeout_ms: int) -> Tuple[int, int]:
        """``PassThruReadMsgs`` into ``buffer``: (status, number delivered)."""
        n = c_uint32(count)
        status = self.library.read_msgs(self.id, buffer, byref(n), timeout_ms)
        return status, n.value

    def send(self, message: PASSTHRU_MSG, timeout_ms: int) -> None:
        """One message; with a time-out the call returns once it is on the bus."""
        n = c_uint32(1)
        status = self.library.write_msgs(self.id, byref(message), byref(n), timeout_ms)
        if status != pt.STATUS_NOERROR:
            raise self.library.error("PassThruWriteMsgs", status)

    def start_filter(self, kind: int, mask: PASSTHRU_MSG, pattern: PASSTHRU_MSG,
                     flow_control: Optional[PASSTHRU_MSG] = None) -> int:
        filter_id = c_uint32(0)
        self.library.call("PassThruStartMsgFilter", self.id, kind, byref(mask), byref(pattern),
                          byref(flow_control) if flow_control is not None else None, byref(filter_id))
        return filter_id.value

    def stop_filter(self, filter_id: int) -> None:
        self.library.call("PassThruStopMsgFilter", self.id, filter_id)

    def set_config(self, params: Sequence[Tuple[int, int]]) -> None:
        """``SET_CONFIG`` with (parameter, value) pairs, as one list."""
        items = (SCONFIG * max(len(params), 1))(*(SCONFIG(p, v) for p, v in params))
        header = SCONFIG_LIST(len(params), items)
        self.library.call("PassThruIoctl", self.id, pt.SET_CONFIG, byref(header), None)

    def get_config(self, parameters: Sequence[int]) -> List[int]:
        items = (SCONFIG * max(len(parameters), 1))(*(SCONFIG(p, 0) for p in parameters))
        header = SCONFIG_LIST(len(parameters), items)
        self.library.call("PassThruIoctl", self.id, pt.GET_CONFIG, byref(header), None)
        return [items[i].Value for i in range(len(parameters))]

    def start_periodic(self, message: PASSTHRU_MSG, interval_ms: int) -> int:
        """``PassThruStartPeriodicMsg``: the provider sends ``message`` every
        ``interval_ms`` until stopped; returns its message ID."""
        message_id = c_uint32(0)
        self.library.call("PassThruStartPeriodicMsg", self.id, byref(message), byref(message_id), interval_ms)
        return message_id.value

    def stop_periodic(self, message_id: int) -> None:
        self.library.call("PassThruStopPeriodicMsg", self.id, message_id)

    def ioctl(self, ioctl_id: int) -> None:
        """An IOCTL without input or output (CLEAR_TX_BUFFER, CLEAR_RX_BUFFER ...)."""
        self.library.call("PassThruIoctl", self.id, ioctl_id, None, None)

    def disconnect(self) -> None:
        if not self.disconnected:
            self.disconnected = True
            self.library.call("PassThruDisconnect", self.id)
