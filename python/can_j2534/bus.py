"""The python-can interface ``j2534``: a CAN or CAN FD channel of any J2534 provider."""

import collections
import ctypes
import enum
import functools
import logging
import math
import os
import threading
import time
import warnings
from typing import Any, Deque, List, Optional, Tuple

import can

from . import filters as filter_plan
from . import passthru as pt
from . import ports
from .clock import AdapterClock
from .library import Channel, Device, J2534Error, Library, LoadError
from .passthru import PASSTHRU_MSG
from .periodic import AdapterPeriodicTask, adapter_can_send
from .providers import ENVIRONMENT_VARIABLE, ProviderNotFound, registered_providers, resolve
from .rates import DEFAULT_DATA_BITRATE, refused, set_data_phase, whole_rate
from .sent import SentFrames, copy_key, is_copy

try:
    from can import CanProtocol
except ImportError:  # python-can before 4.3 has no CanProtocol: the same names, ours
    class CanProtocol(enum.Enum):  # type: ignore[no-redef]
        CAN_20 = enum.auto()
        CAN_FD = enum.auto()
        CAN_FD_NON_ISO = enum.auto()
        CAN_XL = enum.auto()

log = logging.getLogger("can.j2534")

# Messages fetched by one PassThruReadMsgs while a burst is waiting.
READ_BATCH = 32
# Longest single wait inside recv(None), so a shut-down bus is noticed.
_BLOCKING_SLICE_MS = 500
# How long send() sleeps while the provider's transmit queue is full: well
# below the time the queue takes to drain (64 frames, 15 ms at 500 kbit/s).
_FULL_QUEUE_PAUSE = 0.0005
# Received frames that send() reads beside the loopback copies and keeps for
# recv(); beyond them the newest are dropped, as the provider drops them when
# its receive queue is full.
_KEPT_RECEIVED = 1024
# What shutdown() allows beyond the wire time of the frames it lets go out: the
# adapter's confirmations and a busy machine. Each frame that goes out renews it.
_SHUTDOWN_ALLOWANCE = 1.0

_DATA_OFFSET = PASSTHRU_MSG.Data.offset
_MESSAGE_BYTES = ctypes.sizeof(PASSTHRU_MSG)


def _milliseconds(seconds: float) -> int:
    """A J2534 time-out: whole milliseconds, rounded up so a short wait still waits."""
    return min(int(math.ceil(max(seconds, 0.0) * 1000)), 0xFFFFFFFF)


def frame_record(protocol: int, fd_bus: bool, msg: can.Message) -> PASSTHRU_MSG:
    """The provider's record of a frame, or CanOperationError when a bus of
    ``protocol`` cannot send it. A function, not a method: periodic tasks keep
    it without keeping the bus alive."""
    if msg.is_remote_frame or msg.is_error_frame:
        kind = "remote" if msg.is_remote_frame else "error"
        raise can.CanOperationError(f"J2534 sends no {kind} frames (id 0x{msg.arbitration_id:X})")
    data = bytes(msg.data or b"")
    if len(data) > 64:
        raise can.CanOperationError(f"{len(data)} data bytes do not fit a CAN frame")
    if msg.is_fd and not fd_bus:
        raise can.CanOperationError("a CAN FD frame on a classic CAN bus: open the bus with fd=True")
    flags = pt.CAN_29BIT_ID if msg.is_extended_id else 0
    if msg.is_fd:
        flags |= pt.FD_FRAME | (pt.FD_BRS if msg.bitrate_switch else 0)
    record = PASSTHRU_MSG()
    record.ProtocolID = protocol
    record.TxFlags = flags
    pt.fill_message(record, msg.arbitration_id, data)
    return record


class J2534Bus(can.BusABC):
    """A CAN or CAN FD channel on a device of a J2534 provider.

    :param channel: the device name given to ``PassThruOpen`` (for the QUARVIS
        provider a channel UID such as ``51560A1C000123456789ABCD:1``); None opens
        the provider's default device (its saved selection).
    :param provider: the provider library's path or, on Windows, its registered
        name; None takes ``J2534_PROVIDER``.
    :param bitrate: nominal bit rate.
    :param fd: a CAN FD channel (``CAN_FD_PS``) instead of classic CAN (``CAN``).
    :param data_bitrate: the CAN FD data phase rate (default 2 Mbit/s).
    :param receive_own_messages: sent frames come back from ``recv`` with
        ``is_rx`` False (the provider's ``LOOPBACK``).
    :param bridge: the bitness bridge (:mod:`can_j2534.bridge`): ``"auto"``
        reaches a provider of the other bitness (a 32-bit DLL from a 64-bit
        Python) through a host process of its own, ``"always"`` any provider,
        ``"never"`` none.

    A failed constructor closes whatever it opened. A bus that is dropped
    without :meth:`shutdown` is closed when it is collected, with a
    :class:`ResourceWarning`. :meth:`shutdown` lets the frames :meth:`send`
    queued go out first.
    """

    def __init__(self, channel: Any = None, can_filters=None, provider: Optional[str] = None,
                 bitrate: int = 500000, fd: bool = False, data_bitrate: Optional[int] = None,
                 receive_own_messages: bool = False, bridge: str = "auto", **kwargs: object):
        self._closed = True
        self._device: Optional[Device] = None
        self._channel: Optional[Channel] = None
        self._fd = bool(fd)
        self._own = bool(receive_own_messages)
        self._protocol = pt.CAN_FD_PS if self._fd else pt.CAN
        self._can_protocol = CanProtocol.CAN_FD if self._fd else CanProtocol.CAN_20
        self._pending: Deque[can.Message] = collections.deque()
        self._read_buffer = (PASSTHRU_MSG * READ_BATCH)()
        self._read_lock = threading.Lock()
        self._filter_ids: List[int] = []
        self._hardware_filtered = True
        self._clock = AdapterClock()
        self._dropping = False

        try:
            self._path = resolve(provider)
            self._library = Library.load(self._path, bridge)
        except (ProviderNotFound, LoadError) as e:
            raise can.CanInitializationError(str(e)) from e
        if channel is not None and not isinstance(channel, str):
            raise can.CanInitializationError(
                f"channel={channel!r} ({type(channel).__name__}) is not a device name: {ports.LOOKS_LIKE}"
                f"{ports.ports_hint(self._path)}")
        self._name = None if channel is None else ports.for_open(channel)
        bitrate = whole_rate("bitrate", bitrate)
        data_bitrate = whole_rate("data_bitrate", DEFAULT_DATA_BITRATE if data_bitrate is None else data_bitrate)
        filter_plan.check(can_filters)
        self._sent = SentFrames(self._path, self._own, bitrate, data_bitrate if self._fd else bitrate)

        try:
            self._open(bitrate, data_bitrate)
            protocol = "CAN FD" if self._fd else "CAN"
            rates = f"{bitrate} bit/s" + (f", data {data_bitrate} bit/s" if self._fd else "")
            self.channel_info = f"J2534 {protocol} on {self._name or 'the default device'} of {self._path} ({rates})"
            self._closed = False
            super().__init__(channel=self._name, can_filters=can_filters, **kwargs)
        except BaseException as e:
            self._closed = True
            self._release()
            if isinstance(e, can.CanOperationError) and isinstance(e.__cause__, J2534Error):
                raise can.CanInitializationError(self._describe(e.__cause__), e.__cause__.status) from e.__cause__
            raise

    def _open(self, bitrate: int, data_bitrate: int) -> None:
        try:
            self._device = self._library.open(self._name)
        except J2534Error as e:
            raise can.CanInitializationError(self._open_failure(e), e.status) from e
        try:
            try:
                self._channel = self._device.connect(self._protocol, pt.CAN_ID_BOTH, bitrate)
            except J2534Error as e:
                raise refused(e, "a bit rate", bitrate) from None
            more = [(pt.LOOPBACK, 1)] if self._own else []
            if self._fd:
                set_data_phase(self._channel, data_bitrate, [(pt.J1962_PINS, pt.PINS_CAN_6_14)] + more)
            elif more:
                self._channel.set_config(more)
        except J2534Error as e:
            raise can.CanInitializationError(self._describe(e), e.status) from e

    def _open_failure(self, e: J2534Error) -> str:
        """A refused ``PassThruOpen``: what is wrong with the channel, when it is
        not a channel UID or names a port that is not there."""
        if self._name is None:
            return self._describe(e)
        problem = ports.uid_problem(self._name)
        if problem is not None:
            # The provider's own text would be about its saved settings, which
            # it reads for a name it cannot place; only the status is kept.
            return (f"channel {self._name!r}: {problem}; {ports.LOOKS_LIKE}{ports.ports_hint(self._path)} "
                    f"({e.function}: {e.status_name} (0x{e.status:02X}) [{e.path}])")
        if e.status == pt.ERR_DEVICE_NOT_CONNECTED:
            hint = ports.ports_hint(self._path)
            if hint:
                return f"{self._describe(e)}{hint}"
        return self._describe(e)

    @property
    def protocol(self) -> "CanProtocol":
        """``CAN_FD`` for a CAN FD bus, ``CAN_20`` for classic CAN (python-can's
        ``can.CanProtocol`` where it has one, else this package's of the same names)."""
        return self._can_protocol

    @property
    def provider_path(self) -> str:
        return self._path

    def _describe(self, e: J2534Error) -> str:
        device = f" (device {self._name})" if self._name is not None else " (the default device)"
        return f"{e}{device}"

    def _check_open(self) -> Channel:
        if self._closed or self._channel is None:
            raise can.CanOperationError(f"J2534 bus on {self._path} is shut down")
        return self._channel

    # --- sending --------------------------------------------------------

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Queues ``msg`` in the provider's transmit queue.

        ``timeout`` is how long to wait for room in that queue (it holds
        64 frames for the QUARVIS provider): None waits as long as it takes, 0
        not at all. The call returns once the frame is queued; the provider sends
        the queue in order, and :meth:`shutdown` waits for it. A frame that is
        not queued in time, or that the provider refuses, raises
        :class:`can.CanOperationError`."""
        channel = self._check_open()
        record = self._record(msg)

        deadline = None if timeout is None else time.monotonic() + timeout
        library = self._library
        ref, count = ctypes.byref(record), ctypes.c_uint32()
        count_ref = ctypes.byref(count)
        while True:
            count.value = 1
            with self._sent.lock:
                self._sent.watch(channel)
                status = library.write_msgs(channel.id, ref, count_ref, 0)
                read_copies = status == pt.STATUS_NOERROR and self._sent.queued(record)
            if status == pt.STATUS_NOERROR:
                if read_copies:
                    self._read_copies_if_idle(channel)
                return
            if status != pt.ERR_BUFFER_FULL:
                e = library.error("PassThruWriteMsgs", status)
                raise can.CanOperationError(f"{e}; frame id 0x{msg.arbitration_id:X}", status)
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                raise can.CanOperationError(
                    f"PassThruWriteMsgs: the transmit queue of {self._path} stayed full for {timeout} s", status)
            pause = _FULL_QUEUE_PAUSE if deadline is None else min(_FULL_QUEUE_PAUSE, deadline - now)
            time.sleep(pause)
            if self._closed:
                raise can.CanOperationError(f"J2534 bus on {self._path} was shut down while sending")

    def _record(self, msg: can.Message) -> PASSTHRU_MSG:
        return frame_record(self._protocol, self._fd, msg)

    def _read_copies_if_idle(self, channel: Channel) -> None:
        """Reads what the provider holds unless another thread is reading, so
        loopback copies do not pile up while nobody calls recv(); received
        frames wait in the bus for recv()."""
        if not self._read_lock.acquire(blocking=False):
            return
        try:
            self._sent.read()
            while self._read(channel, READ_BATCH, 0) == READ_BATCH:
                pass
        except can.CanOperationError:
            pass  # the next recv() reports it
        finally:
            self._read_lock.release()

    def _let_queued_frames_go(self, channel: Channel) -> None:
        """Waits until every frame send() queued went out, or for as long as they
        take on the wire and the allowance."""
        left, wire = self._sent.waiting()
        deadline = time.monotonic() + wire + _SHUTDOWN_ALLOWANCE
        while left:
            now = time.monotonic()
            if now >= deadline:
                log.warning("%s: %d queued frames had not gone out when the bus shut down", self._path, left)
                return
            wait = min(deadline - now, 0.05)
            if self._read_lock.acquire(timeout=wait):
                try:
                    if not self._read(channel, READ_BATCH, 0):
                        self._read(channel, 1, _milliseconds(wait))
                except can.CanOperationError as e:
                    log.warning("%s: %s while waiting for queued frames to go out", self._path, e)
                    return
                finally:
                    self._read_lock.release()
            still, _ = self._sent.waiting()
            if still < left:
                deadline = max(deadline, time.monotonic() + _SHUTDOWN_ALLOWANCE)
            left = still

    def flush_tx_buffer(self) -> None:
        """Drops the frames still queued in the provider."""
        channel = self._check_open()
        try:
            with self._sent.lock:
                channel.ioctl(pt.CLEAR_TX_BUFFER)
                self._sent.cleared(channel)
        except J2534Error as e:
            raise can.CanOperationError(str(e), e.status) from e

    # --- receiving ------------------------------------------------------

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        with self._read_lock:
            if not self._pending:
                self._fetch(timeout)
            if not self._pending:
                return None, False
            msg = self._pending.popleft()
        # The provider's filters select received frames; its loopback copies
        # bypass them, so those are filtered here.
        return msg, self._hardware_filtered and msg.is_rx

    def _fetch(self, timeout: Optional[float]) -> None:
        """Reads what is queued at once (up to a batch); when nothing is, waits
        for one message up to ``timeout``."""
        channel = self._check_open()
        if self._read(channel, READ_BATCH, 0):
            return
        if timeout is not None:
            self._read(channel, 1, _milliseconds(timeout))
            return
        while not self._read(channel, 1, _BLOCKING_SLICE_MS):
            channel = self._check_open()

    def _read(self, channel: Channel, count: int, timeout_ms: int) -> int:
        n = ctypes.c_uint32(count)
        status = self._library.read_msgs(channel.id, self._read_buffer, ctypes.byref(n), timeout_ms)
        if status not in (pt.STATUS_NOERROR, pt.ERR_BUFFER_EMPTY, pt.ERR_TIMEOUT):
            if status == pt.ERR_BUFFER_OVERFLOW:
                log.warning("%s: received frames were lost: the provider's receive queue overflowed", self._path)
            elif self._closed:
                raise can.CanOperationError(f"J2534 bus on {self._path} was shut down while receiving")
            else:
                e = self._library.error("PassThruReadMsgs", status)
                raise can.CanOperationError(str(e), status)
        base = ctypes.addressof(self._read_buffer)
        copies = []
        for i in range(n.value):
            record = self._read_buffer[i]
            address = base + i * _MESSAGE_BYTES
            if is_copy(record):
                copies.append(copy_key(address, record.DataSize, record.RxStatus))
            msg = self._convert(record, address)
            if msg is None:
                continue
            if len(self._pending) >= _KEPT_RECEIVED:
                if not self._dropping:
                    log.warning("%s: received frames were lost: nobody read them", self._path)
                self._dropping = True
                continue
            self._dropping = False
            self._pending.append(msg)
        if copies and self._sent:
            self._sent.went_out(channel, copies)
        return n.value

    def _convert(self, record: PASSTHRU_MSG, address: int) -> Optional[can.Message]:
        rx = record.RxStatus
        size = record.DataSize
        own = bool(rx & pt.TX_MSG_TYPE)
        if size < 4 or size > 68 or (own and not self._own) or rx & pt.TX_DONE:
            return None
        header = ctypes.string_at(address + _DATA_OFFSET, size)
        is_fd = bool(rx & pt.FD_FRAME)
        return can.Message(
            timestamp=self._clock.seconds(record.Timestamp),
            arbitration_id=int.from_bytes(header[:4], "big"),
            is_extended_id=bool(rx & pt.CAN_29BIT_ID),
            data=header[4:],
            dlc=size - 4,
            is_fd=is_fd,
            bitrate_switch=bool(rx & pt.FD_BRS),
            error_state_indicator=bool(rx & pt.FD_ESI),
            is_rx=not own,
            channel=self._name,
        )

    # --- filters --------------------------------------------------------

    def _apply_filters(self, filters) -> None:
        channel = self._check_open()
        planned = filter_plan.plan(filters)  # a malformed filter is refused before the old ones stop
        try:
            for filter_id in self._filter_ids:
                channel.stop_filter(filter_id)
            self._filter_ids = []
            if planned is not None:
                try:
                    self._start_filters(channel, planned)
                    self._hardware_filtered = True
                    return
                except J2534Error as e:
                    if e.status not in (pt.ERR_EXCEEDED_LIMIT, pt.ERR_NOT_SUPPORTED):
                        raise
                    log.info("%s keeps fewer filters (%s); filtering in software", self._path, e.text)
                    for filter_id in self._filter_ids:
                        channel.stop_filter(filter_id)
                    self._filter_ids = []
            self._start_filters(channel, filter_plan.PASS_ALL)
            self._hardware_filtered = False
        except J2534Error as e:
            raise can.CanOperationError(str(e), e.status) from e

    def _start_filters(self, channel: Channel, planned) -> None:
        for f in planned:
            flags = pt.CAN_29BIT_ID if f.extended else 0
            mask = pt.make_message(self._protocol, f.mask, tx_flags=flags)
            pattern = pt.make_message(self._protocol, f.pattern, tx_flags=flags)
            self._filter_ids.append(channel.start_filter(pt.PASS_FILTER, mask, pattern))

    @property
    def filters_in_hardware(self) -> bool:
        """Whether the provider's pass filters select the received frames."""
        return self._hardware_filtered

    # --- the end --------------------------------------------------------

    def _release(self) -> List[J2534Error]:
        errors = []
        if self._channel is not None:
            try:
                self._channel.disconnect()
            except J2534Error as e:
                errors.append(e)
        if self._device is not None:
            try:
                self._device.close()
            except J2534Error as e:
                errors.append(e)
        return errors

    def shutdown(self) -> None:
        """Stops the periodic tasks, lets the frames :meth:`send` queued go out
        (for at most the time they take on the wire, and an allowance of a
        second for the adapter), disconnects the channel and closes the
        device; later calls do nothing."""
        if self._closed:
            return
        try:
            super().shutdown()
            if self._channel is not None:
                self._let_queued_frames_go(self._channel)
        finally:
            self._closed = True
            errors = self._release()
        if errors:
            raise can.CanOperationError("; ".join(str(e) for e in errors), errors[0].status)

    def __del__(self) -> None:
        # Also called for a constructor that failed, before _closed was set.
        if getattr(self, "_closed", True):
            return
        self._closed = True
        warnings.warn(f"{self.channel_info} was not shut down; closing it now", ResourceWarning, source=self)
        try:
            self._release()
        except Exception:  # pylint: disable=broad-except
            pass  # nothing to tell from a collector

    # --- periodic messages ----------------------------------------------

    def _send_periodic_internal(self, msgs, period: float, duration: Optional[float] = None, *more, **options):
        """The provider's periodic messages where they can do it (one message,
        5 to 65535 whole ms, room in the provider's table), else python-can's thread.

        ``more`` and ``options`` are what later python-can versions add:
        ``autostart`` and ``modifier_callback``."""
        autostart = options.get("autostart", True)
        modifier = options.get("modifier_callback")
        for value in more:  # their order differs between python-can versions
            if isinstance(value, bool):
                autostart = value
            elif callable(value):
                modifier = value
        messages = AdapterPeriodicTask._check_and_convert_messages(msgs)  # pylint: disable=protected-access
        channel = self._check_open()
        if adapter_can_send(messages, period, modifier):
            try:
                record = functools.partial(frame_record, self._protocol, self._fd)
                return AdapterPeriodicTask(channel, record, messages, period, duration, autostart)
            except can.CanOperationError as e:
                if e.error_code not in (pt.ERR_EXCEEDED_LIMIT, pt.ERR_NOT_SUPPORTED):
                    raise
                log.info("%s: %s; python-can's thread sends this one", self._path, e)
        return super()._send_periodic_internal(msgs, period, duration, *more, **options)

    # --- discovery ------------------------------------------------------

    @staticmethod
    def _detect_available_configs() -> List[dict]:
        """One configuration per port of each provider: the ones registered on
        Windows, else the one ``J2534_PROVIDER`` names. A provider whose ports
        cannot be listed (no configuration program beside it) gets one with
        channel None, its default device."""
        providers = [(p["name"] or p["library"], p["library"]) for p in registered_providers()]
        path = os.environ.get(ENVIRONMENT_VARIABLE)
        if path and os.path.isfile(path) and not any(path in p for p in providers):
            providers.append((path, path))
        configs = []
        for name, library in providers:
            uids = ports.list_ports(library)
            for uid in [None] if uids is None else uids:
                configs.append({"interface": "j2534", "provider": name, "channel": uid})
        return configs
