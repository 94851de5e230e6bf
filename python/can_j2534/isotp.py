"""Whole ISO 15765-2 messages through the provider's own transport layer.

The provider segments what is written and reassembles what arrives, answers
with flow control and keeps the timing; Python sees only whole messages. The
channel is set up as a diagnostic tester does: one flow-control filter that
receives from ``response_id`` and sends to ``request_id``.
"""

import ctypes
import threading
import time
import warnings
from typing import List, Optional, Union

from . import passthru as pt
from .library import Channel, Device, J2534Error, Library
from .passthru import PASSTHRU_MSG
from .providers import resolve
from .rates import DEFAULT_DATA_BITRATE, refused, set_data_phase

# ISO 15765-2 limits: classic frames carry up to 4095 bytes, CAN FD frames 4128
# here (what a PASSTHRU_MSG holds after the identifier).
CLASSIC_MAXIMUM = 4095
FD_MAXIMUM = pt.DATA_BYTES - 4


class IsoTpChannel:
    """An ISO 15765 channel on one device of a provider.

    :param provider: a :class:`Library`, a path or a registered name (None:
        ``J2534_PROVIDER``).
    :param device: the name for ``PassThruOpen`` (None: the provider's default).
    :param request_id: the identifier this side sends to (0x7E0 for an ECU).
    :param response_id: the identifier this side receives from (0x7E8).
    :param extended: 29-bit identifiers.
    :param bitrate: nominal bit rate.
    :param fd: CAN FD frames (``ISO15765_FD_PS``) with bit rate switch.
    :param data_bitrate: the CAN FD data phase rate (default 2 Mbit/s, as the
        python-can bus has it).
    :param tx_dl: the CAN FD frame length for segmented sending (8 ... 64).
    :param padding: pad every frame to its full length (``ISO15765_FRAME_PAD``).
    :param pad_value: the padding byte (None: the provider's default).
    :param block_size: the BS this side grants the sender (0: all at once).
    :param st_min: the STmin this side asks for, as ISO 15765-2 encodes it.
    :param bridge: the bitness bridge: ``"auto"`` (when the provider is of another
        bitness), ``"always"`` or ``"never"`` (:mod:`can_j2534.bridge`).

    A failed constructor closes whatever it opened; a channel dropped without
    :meth:`close` is closed when it is collected, with a :class:`ResourceWarning`.
    Its calls may come from several threads: :meth:`exchange` pairs a request
    with its answer, while answers taken with :meth:`recv` go to whichever
    thread reads first.
    """

    def __init__(self, provider: Union[Library, str, None] = None, device: Optional[str] = None, *,
                 request_id: int = 0x7E0, response_id: int = 0x7E8, extended: bool = False,
                 bitrate: int = 500000, fd: bool = False, data_bitrate: int = DEFAULT_DATA_BITRATE,
                 tx_dl: Optional[int] = None, padding: bool = True, pad_value: Optional[int] = None,
                 block_size: int = 0, st_min: int = 0, bridge: str = "auto"):
        self._closed = True
        self.library = provider if isinstance(provider, Library) else Library.load(resolve(provider), bridge)
        self.description = (f"ISO 15765 channel on {device or 'the default device'} of {self.library.path}")
        self.request_id = request_id
        self.response_id = response_id
        self.fd = fd
        self.protocol = pt.ISO15765_FD_PS if fd else pt.ISO15765
        id_flags = pt.CAN_29BIT_ID if extended else 0
        frame_flags = pt.FD_FRAME | pt.FD_BRS if fd else 0
        self.tx_flags = id_flags | (pt.ISO15765_FRAME_PAD if padding else 0) | frame_flags
        self._pending: List[bytes] = []
        self._read_lock = threading.Lock()  # the read buffer and the answers read ahead
        self._exchange_lock = threading.Lock()

        self.device: Device = self.library.open(device)
        try:
            try:
                self.channel: Channel = self.device.connect(self.protocol, id_flags, bitrate)
            except J2534Error as e:
                raise refused(e, "a bit rate", bitrate) from None
            if fd:
                set_data_phase(self.channel, data_bitrate, [(pt.J1962_PINS, pt.PINS_CAN_6_14)])
            config = []
            if fd and tx_dl is not None:
                config.append((pt.FD_ISO15765_TX_DATA_LENGTH, tx_dl))
            config += [(pt.ISO15765_BS, block_size), (pt.ISO15765_STMIN, st_min)]
            if pad_value is not None:
                config.append((pt.ISO15765_PAD_VALUE, pad_value))
            self.channel.set_config(config)
            # Mask, pattern and flow control address the same kind of
            # identifier; the flow control also says in which frame format
            # the flow-control frames go out.
            plain = self.tx_flags & ~frame_flags
            mask = pt.make_message(self.protocol, 0xFFFFFFFF, tx_flags=plain)
            pattern = pt.make_message(self.protocol, response_id, tx_flags=plain)
            flow_control = pt.make_message(self.protocol, request_id, tx_flags=self.tx_flags)
            self.filter_id = self.channel.start_filter(pt.FLOW_CONTROL_FILTER, mask, pattern, flow_control)
        except BaseException:
            try:
                self.close()
            except J2534Error:
                pass  # the first failure is the one to report
            raise
        self._read_buffer = (PASSTHRU_MSG * 8)()
        self._closed = False

    @property
    def maximum(self) -> int:
        return FD_MAXIMUM if self.fd else CLASSIC_MAXIMUM

    def send(self, payload: bytes, timeout: float = 5.0) -> None:
        """Sends one message and returns when its last frame is on the bus.
        Raises :class:`J2534Error` (ERR_TIMEOUT when the receiver's flow control
        does not come, ERR_FAILED when it refuses)."""
        if not 1 <= len(payload) <= self.maximum:
            raise ValueError(f"an ISO 15765 message has 1 to {self.maximum} bytes, not {len(payload)}")
        message = pt.make_message(self.protocol, self.request_id, payload, self.tx_flags)
        self.channel.send(message, max(1, int(timeout * 1000)))

    def recv(self, timeout: float = 5.0) -> Optional[bytes]:
        """The next whole message from ``response_id``, or None after ``timeout``
        seconds. First-frame and transmit indications are skipped."""
        deadline = time.monotonic() + timeout
        with self._read_lock:
            return self._next_message(deadline)

    def _next_message(self, deadline: float) -> Optional[bytes]:
        while True:
            if self._pending:
                return self._pending.pop(0)
            n = ctypes.c_uint32(len(self._read_buffer))
            status = self.library.read_msgs(self.channel.id, self._read_buffer, ctypes.byref(n), 0)
            if n.value == 0 and status in (pt.STATUS_NOERROR, pt.ERR_BUFFER_EMPTY, pt.ERR_TIMEOUT):
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                n.value = 1
                status = self.library.read_msgs(self.channel.id, self._read_buffer, ctypes.byref(n),
                                                max(1, int(left * 1000)))
            if status not in (pt.STATUS_NOERROR, pt.ERR_BUFFER_EMPTY, pt.ERR_TIMEOUT):
                raise self.library.error("PassThruReadMsgs", status)
            for i in range(n.value):
                m = self._read_buffer[i]
                indication = m.RxStatus & (pt.TX_MSG_TYPE | pt.ISO15765_FIRST_FRAME)
                if indication or m.DataSize <= 4 or m.can_id != self.response_id:
                    continue
                self._pending.append(m.payload)

    def discard_received(self) -> None:
        """Drops the whole messages that arrived and were not read yet (a
        reception still in progress goes on)."""
        with self._read_lock:
            self._pending.clear()
            self._drop_queued()

    def _drop_queued(self) -> None:
        while True:
            n = ctypes.c_uint32(len(self._read_buffer))
            status = self.library.read_msgs(self.channel.id, self._read_buffer, ctypes.byref(n), 0)
            if status in (pt.ERR_BUFFER_EMPTY, pt.ERR_TIMEOUT) or (status == pt.STATUS_NOERROR and n.value == 0):
                return
            if status != pt.STATUS_NOERROR:
                raise self.library.error("PassThruReadMsgs", status)

    def exchange(self, request: bytes, timeout: float = 5.0) -> bytes:
        """Sends ``request`` and returns the answer; a ``7F xx 78`` (response
        pending) extends the wait, as a diagnostic server may ask. Exchanges from
        several threads take turns."""
        with self._exchange_lock:
            self.send(request, timeout)
            deadline = time.monotonic() + timeout
            while True:
                answer = self.recv(max(0.0, deadline - time.monotonic()))
                if answer is None:
                    raise TimeoutError(f"no answer from 0x{self.response_id:X} within {timeout} s")
                if len(answer) == 3 and answer[0] == 0x7F and answer[1] == request[0] and answer[2] == 0x78:
                    deadline = time.monotonic() + timeout
                    continue
                return answer

    def close(self) -> None:
        """Disconnects the channel and closes the device; later calls do nothing."""
        self._closed = True
        errors = []
        channel = getattr(self, "channel", None)
        for step in ((channel.disconnect,) if channel is not None else ()) + (self.device.close,):
            try:
                step()
            except J2534Error as e:
                errors.append(e)
        if errors:
            raise errors[0]

    def __del__(self) -> None:
        # Also called for a constructor that failed, which closed what it opened.
        if getattr(self, "_closed", True):
            return
        warnings.warn(f"{self.description} was not closed; closing it now", ResourceWarning, source=self)
        try:
            self.close()
        except Exception:  # pylint: disable=broad-except
            pass  # nothing to tell from a collector

    def __enter__(self) -> "IsoTpChannel":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
