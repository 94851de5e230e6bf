"""A connection for python-udsoncan's ``Client`` over the provider's own ISO 15765.

udsoncan's Client uses a connection through ``open``, ``close``, ``is_open``,
``empty_rxqueue``, ``send`` and ``wait_frame`` and as a context manager; this
one carries them over an :class:`IsoTpChannel`, so segmentation, flow control
and their timing stay in the provider and no ISO-TP runs in Python::

    from udsoncan.client import Client
    from can_j2534 import UdsConnection

    with Client(UdsConnection(PROVIDER, "51560A1C000123456789ABCD:1"), request_timeout=2) as client:
        client.change_session(3)

udsoncan is optional. When it is installed a time-out raises its own
``udsoncan.exceptions.TimeoutException``, as the Client expects; without it,
:class:`TimeoutException` of this module (a :class:`TimeoutError`).
"""

import binascii
import logging
import threading
import time
import warnings
from typing import Any, Optional, Union

from .isotp import CLASSIC_MAXIMUM, FD_MAXIMUM, IsoTpChannel
from .library import Library

try:
    from udsoncan.exceptions import TimeoutException
except ImportError:
    class TimeoutException(TimeoutError):  # type: ignore[no-redef]
        """No whole message arrived in time (udsoncan's own class, where it is installed)."""

# How long one wait lasts inside wait_frame(None), so a closed connection is noticed.
_WAIT_SLICE = 0.5
# A request whose thread has not come back for its answer this long gives up its turn.
_ABANDONED = 10.0
# Services whose sub-function byte carries the suppress-positive-response bit (0x80).
_SUBFUNCTION_SERVICES = frozenset((0x10, 0x11, 0x27, 0x28, 0x29, 0x2C, 0x31, 0x3E, 0x83, 0x85, 0x86, 0x87))


def _expects_no_answer(payload: bytes) -> bool:
    return len(payload) >= 2 and payload[0] in _SUBFUNCTION_SERVICES and bool(payload[1] & 0x80)


def _response_pending(frame: Optional[bytes]) -> bool:
    return frame is not None and len(frame) == 3 and frame[0] == 0x7F and frame[2] == 0x78


class UdsConnection:
    """A udsoncan connection through the provider's ISO 15765 channel.

    :param provider: a :class:`Library`, a path or a registered name (None:
        ``J2534_PROVIDER``).
    :param device: the name for ``PassThruOpen`` (None: the provider's default).
    :param name: the connection's name in udsoncan's log.
    :param options: :class:`IsoTpChannel`'s options (``request_id``,
        ``response_id``, ``fd``, ``tx_dl``, ``block_size``, ``st_min`` ...).

    The port is open between :meth:`open` (or entering a ``with``) and
    :meth:`close`; the Client opens and closes it itself. An open connection
    dropped without :meth:`close` is closed when it is collected, with a
    :class:`ResourceWarning`.

    Several threads may share one connection (a Client per thread, or one
    sending TesterPresent beside the others): each request holds the
    connection from its thread's ``empty_rxqueue`` or ``send`` until that
    thread's ``wait_frame`` has its answer (response pending, ``7F xx 78``,
    keeps it) or gives up, and the other threads wait their turn, as the ECU
    takes one request at a time. A request with the suppress-positive-response
    bit ends when it is sent; one whose thread ended, or has not come back for
    its answer in 10 s, gives its turn up.
    """

    def __init__(self, provider: Union[Library, str, None] = None, device: Optional[str] = None,
                 name: Optional[str] = None, **options: Any):
        self.provider = provider
        self.device = device
        self.options = options
        self.name = name or "J2534"
        self.logger = logging.getLogger("udsoncan.connection." + self.name)
        self._channel: Optional[IsoTpChannel] = None
        self._turn = threading.Condition()
        self._owner: Optional[threading.Thread] = None  # the thread whose request holds the connection
        self._owner_inside = False
        self._owner_left = 0.0  # when its last call returned (monotonic)

    @property
    def max_request_size(self) -> int:
        """The longest request this connection carries, in bytes: 4095 on
        classic CAN, 4124 with ``fd=True`` (what one J2534 message holds).
        An ECU may allow longer blocks, so a download sends
        ``min(answer.max_length, conn.max_request_size)`` bytes a request."""
        return FD_MAXIMUM if self.options.get("fd") else CLASSIC_MAXIMUM

    @property
    def channel(self) -> Optional[IsoTpChannel]:
        """The open :class:`IsoTpChannel`, None while closed."""
        return self._channel

    def open(self) -> "UdsConnection":
        """Opens the port and the ISO 15765 channel; nothing when already open."""
        if self._channel is None:
            self._channel = IsoTpChannel(self.provider, self.device, **self.options)
            self.logger.info("Connection opened")
        return self

    def close(self) -> None:
        """Closes the channel and the port; nothing when already closed."""
        channel, self._channel = self._channel, None
        with self._turn:
            self._owner = None
            self._turn.notify_all()
        if channel is not None:
            channel.close()
            self.logger.info("Connection closed")

    def is_open(self) -> bool:
        return self._channel is not None

    def empty_rxqueue(self) -> None:
        """Drops answers that arrived and were not read, so the next wait gets
        the answer to the next request. Starts this thread's request."""
        self._take_turn()
        try:
            self._open_channel().discard_received()
        except BaseException:
            self._leave(request_ends=True)
            raise
        self._leave(request_ends=False)

    def send(self, data: Any) -> None:
        """Sends one whole request (bytes, or udsoncan's Request or Response)
        and returns once its last frame is on the bus."""
        payload = bytes(data.get_payload() if hasattr(data, "get_payload") else data)
        self.logger.debug("Sending %d bytes : [%s]", len(payload), binascii.hexlify(payload).decode("ascii"))
        self._take_turn()
        try:
            self._open_channel().send(payload)
        except BaseException:
            self._leave(request_ends=True)
            raise
        self._leave(request_ends=_expects_no_answer(payload))

    def wait_frame(self, timeout: Optional[float] = None, exception: bool = False) -> Optional[bytes]:
        """The next whole answer. None waits until one comes. After ``timeout``
        seconds without one: :class:`TimeoutException` with ``exception``,
        else None (as is any other failure without ``exception``)."""
        self._take_turn()
        frame = None
        try:
            frame = self._wait_frame(timeout, exception)
            return frame
        finally:
            self._leave(request_ends=not _response_pending(frame))

    def _wait_frame(self, timeout: Optional[float], exception: bool) -> Optional[bytes]:
        try:
            channel = self._open_channel()
            if timeout is None:
                frame = None
                while frame is None:
                    frame = channel.recv(_WAIT_SLICE)
                    channel = self._open_channel()
            else:
                frame = channel.recv(max(0.0, timeout))
                if frame is None:
                    raise TimeoutException(f"Did not receive frame in time (timeout={timeout} sec)")
        except Exception:
            if exception:
                raise
            return None
        self.logger.debug("Received %d bytes : [%s]", len(frame), binascii.hexlify(frame).decode("ascii"))
        return frame

    def _take_turn(self) -> None:
        """Waits while another thread's request holds the connection."""
        me = threading.current_thread()
        with self._turn:
            while self._owner not in (None, me) and self._owner.is_alive():
                if self._owner_inside:
                    wait = _WAIT_SLICE  # it leaves with a notification; the slice notices a thread that ended
                else:
                    idle = time.monotonic() - self._owner_left
                    if idle >= _ABANDONED:
                        self.logger.warning("%s left its request unanswered for %.0f s; %s goes on",
                                            self._owner.name, idle, me.name)
                        break
                    wait = min(_WAIT_SLICE, _ABANDONED - idle)
                self._turn.wait(wait)
            self._owner = me
            self._owner_inside = True

    def _leave(self, request_ends: bool) -> None:
        with self._turn:
            if self._owner is not threading.current_thread():
                return  # closed meanwhile, or the turn was given up
            self._owner_inside = False
            self._owner_left = time.monotonic()
            if request_ends:
                self._owner = None
            self._turn.notify_all()

    def _open_channel(self) -> IsoTpChannel:
        channel = self._channel
        if channel is None:
            raise RuntimeError(f"the UDS connection {self.name!r} is not open")
        return channel

    def __del__(self) -> None:
        channel = getattr(self, "_channel", None)
        if channel is None:
            return
        warnings.warn(f"UDS connection {self.name!r} ({channel.description}) was not closed; closing it now",
                      ResourceWarning, source=self)
        self._channel = None
        try:
            channel.close()
        except Exception:  # pylint: disable=broad-except
            pass  # nothing to tell from a collector

    def __enter__(self) -> "UdsConnection":
        return self.open()

    def __exit__(self, *exc) -> None:
        self.close()
