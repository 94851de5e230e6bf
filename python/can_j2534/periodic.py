"""python-can's ``send_periodic`` through the provider's own periodic messages,
so the adapter's side keeps the period and no Python thread does.

A J2534 periodic message is one frame sent every 5 to 65535 whole
milliseconds, at most ten per channel in the QUARVIS provider. What does not
fit that (a sequence of frames, a period in fractions of a millisecond, a
message modified before each send, one periodic more than the provider keeps)
is left to python-can's own thread."""

import threading
from typing import Callable, Optional, Sequence, Tuple, Union

import can
from can.broadcastmanager import (LimitedDurationCyclicSendTaskABC, ModifiableCyclicTaskABC,
                                  RestartableCyclicTaskABC)

from .library import Channel, J2534Error
from .passthru import PASSTHRU_MSG

SHORTEST_MS = 5
LONGEST_MS = 65535


def interval_ms(period: float) -> Optional[int]:
    """The period as the whole milliseconds a provider takes, or None."""
    ms = round(period * 1000)
    if abs(period * 1000 - ms) > 1e-6 or not SHORTEST_MS <= ms <= LONGEST_MS:
        return None
    return ms


def adapter_can_send(messages: Tuple[can.Message, ...], period: float, modifier: Optional[Callable]) -> bool:
    return len(messages) == 1 and modifier is None and interval_ms(period) is not None


class AdapterPeriodicTask(ModifiableCyclicTaskABC, LimitedDurationCyclicSendTaskABC, RestartableCyclicTaskABC):
    """One message sent by the provider every ``period`` seconds.

    ``stop()`` is ``PassThruStopPeriodicMsg``; a second stop, or one after the
    bus was shut down, does nothing. ``modify_data()`` replaces the provider's
    message: J2534 04.04 cannot change a running one, so the new data go out at
    once and the period counts from then. ``duration`` ends the task with a
    timer; the frames themselves stay timed by the provider."""

    def __init__(self, channel: Channel, record: Callable[[can.Message], PASSTHRU_MSG],
                 messages: Union[Sequence[can.Message], can.Message], period: float,
                 duration: Optional[float] = None, autostart: bool = True):
        super().__init__(messages, period, duration)
        self._channel = channel
        self._record = record
        self._interval = interval_ms(period)
        self._lock = threading.Lock()
        self._message_id: Optional[int] = None
        self._timer: Optional[threading.Timer] = None
        if autostart:
            self.start()

    @property
    def message_id(self) -> Optional[int]:
        """The provider's ID of the running periodic message; None when stopped."""
        return self._message_id

    def start(self) -> None:
        """Starts the task (again after a stop); raises
        :class:`can.CanOperationError` when the provider refuses."""
        with self._lock:
            if self._message_id is not None:
                return
            self._message_id = self._begin(self.messages[0])
            if self.duration is not None:
                # The timer calls the stop python-can put on the task, which
                # also takes it off the bus's list.
                self._timer = threading.Timer(self.duration, lambda: self.stop())  # pylint: disable=unnecessary-lambda
                self._timer.daemon = True
                self._timer.start()

    def _begin(self, message: can.Message) -> int:
        try:
            return self._channel.start_periodic(self._record(message), self._interval)
        except J2534Error as e:
            raise can.CanOperationError(f"{e}; periodic frame id 0x{message.arbitration_id:X}", e.status) from e

    def stop(self) -> None:
        with self._lock:
            if self._timer is not None and self._timer is not threading.current_thread():
                self._timer.cancel()
            self._timer = None
            message_id, self._message_id = self._message_id, None
            if message_id is None or self._channel.disconnected:
                return  # the end of the channel ended its periodic messages
            try:
                self._channel.stop_periodic(message_id)
            except J2534Error as e:
                raise can.CanOperationError(str(e), e.status) from e

    def modify_data(self, messages: Union[Sequence[can.Message], can.Message]) -> None:
        messages = self._check_and_convert_messages(messages)
        self._check_modified_messages(messages)
        self._record(messages[0])  # refuses a frame the bus cannot send before the old one stops
        with self._lock:
            self.messages = messages
            if self._message_id is None:
                return
            old, self._message_id = self._message_id, None
            try:
                self._channel.stop_periodic(old)
            except J2534Error as e:
                raise can.CanOperationError(str(e), e.status) from e
            self._message_id = self._begin(messages[0])
