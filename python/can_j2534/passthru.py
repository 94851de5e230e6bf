"""The J2534 (API 04.04) records and values, laid out as every provider reads them.

Every J2534 ``unsigned long`` is a 32-bit unsigned integer here, on every
platform: on 64-bit Linux a C ``unsigned long`` is 64 bits, and structures built
from ``ctypes.c_ulong`` get the wrong layout there. The list headers
(``SCONFIG_LIST``, ``SPARAM_LIST``, ``SBYTE_ARRAY``) are byte-packed: their
pointer follows the 32-bit count at byte 4 in 64-bit processes too, as the
32-bit Windows layout they come from has it.
"""

import ctypes
from ctypes import c_uint8, c_uint32

DATA_BYTES = 4128
MESSAGE_BYTES = 4152


class PASSTHRU_MSG(ctypes.Structure):
    _fields_ = [
        ("ProtocolID", c_uint32),
        ("RxStatus", c_uint32),
        ("TxFlags", c_uint32),
        ("Timestamp", c_uint32),
        ("DataSize", c_uint32),
        ("ExtraDataIndex", c_uint32),
        ("Data", c_uint8 * DATA_BYTES),
    ]

    @property
    def can_id(self) -> int:
        """The identifier, carried big-endian in data bytes 0..3."""
        d = self.Data
        return (d[0] << 24) | (d[1] << 16) | (d[2] << 8) | d[3]

    @property
    def payload(self) -> bytes:
        """The bytes after the identifier."""
        size = min(self.DataSize, DATA_BYTES)
        return bytes(self.Data[4:size]) if size > 4 else b""


def make_message(protocol: int, can_id: int, payload: bytes = b"", tx_flags: int = 0) -> PASSTHRU_MSG:
    """A message for ``protocol``: identifier big-endian, then the payload."""
    if len(payload) > DATA_BYTES - 4:
        raise ValueError(f"{len(payload)} bytes do not fit a PASSTHRU_MSG (at most {DATA_BYTES - 4})")
    m = PASSTHRU_MSG()
    m.ProtocolID = protocol
    m.TxFlags = tx_flags
    fill_message(m, can_id, payload)
    return m


def fill_message(m: PASSTHRU_MSG, can_id: int, payload: bytes) -> None:
    """Identifier and payload into an existing record (no new 4 KiB record per frame)."""
    header = (can_id & 0xFFFFFFFF).to_bytes(4, "big")
    ctypes.memmove(ctypes.addressof(m) + PASSTHRU_MSG.Data.offset, header + bytes(payload), 4 + len(payload))
    m.DataSize = 4 + len(payload)


class SCONFIG(ctypes.Structure):
    _fields_ = [("Parameter", c_uint32), ("Value", c_uint32)]


class SPARAM(ctypes.Structure):
    _fields_ = [("Parameter", c_uint32), ("Value", c_uint32), ("Supported", c_uint32)]


def list_header(name: str, count: str, pointer: str, pointer_type) -> type:
    """A byte-packed list header: the 32-bit count, then the pointer at byte 4.

    ``pointer_type`` is the element pointer in this process; the layout tests pass
    32- and 64-bit integers in its place to check the other bitness."""
    return type(name, (ctypes.Structure,), {"_pack_": 1, "_fields_": [(count, c_uint32), (pointer, pointer_type)]})


SCONFIG_LIST = list_header("SCONFIG_LIST", "NumOfParams", "ConfigPtr", ctypes.POINTER(SCONFIG))
SPARAM_LIST = list_header("SPARAM_LIST", "NumOfParams", "SParamPtr", ctypes.POINTER(SPARAM))
SBYTE_ARRAY = list_header("SBYTE_ARRAY", "NumOfBytes", "BytePtr", ctypes.POINTER(c_uint8))

# Status codes.
STATUS_NOERROR = 0x00
ERR_NOT_SUPPORTED = 0x01
ERR_INVALID_CHANNEL_ID = 0x02
ERR_INVALID_PROTOCOL_ID = 0x03
ERR_NULL_PARAMETER = 0x04
ERR_INVALID_IOCTL_VALUE = 0x05
ERR_INVALID_FLAGS = 0x06
ERR_FAILED = 0x07
ERR_DEVICE_NOT_CONNECTED = 0x08
ERR_TIMEOUT = 0x09
ERR_INVALID_MSG = 0x0A
ERR_INVALID_TIME_INTERVAL = 0x0B
ERR_EXCEEDED_LIMIT = 0x0C
ERR_INVALID_MSG_ID = 0x0D
ERR_DEVICE_IN_USE = 0x0E
ERR_INVALID_IOCTL_ID = 0x0F
ERR_BUFFER_EMPTY = 0x10
ERR_BUFFER_FULL = 0x11
ERR_BUFFER_OVERFLOW = 0x12
ERR_PIN_INVALID = 0x13
ERR_CHANNEL_IN_USE = 0x14
ERR_MSG_PROTOCOL_ID = 0x15
ERR_INVALID_FILTER_ID = 0x16
ERR_NO_FLOW_CONTROL = 0x17
ERR_NOT_UNIQUE = 0x18
ERR_INVALID_BAUDRATE = 0x19
ERR_INVALID_DEVICE_ID = 0x1A

STATUS_NAMES = {code: name for name, code in globals().items() if name == "STATUS_NOERROR" or name.startswith("ERR_")}


def status_name(status: int) -> str:
    return STATUS_NAMES.get(status, "unknown status")


# Protocol IDs.
CAN = 0x05
ISO15765 = 0x06
CAN_PS = 0x8004
ISO15765_PS = 0x8005
CAN_FD_PS = 0x8011
ISO15765_FD_PS = 0x8012

# RxStatus bits.
TX_MSG_TYPE = 0x01
ISO15765_FIRST_FRAME = 0x02
TX_DONE = 0x08
ISO15765_PADDING_ERROR = 0x10

# TxFlags and RxStatus bits.
ISO15765_FRAME_PAD = 0x40
ISO15765_ADDR_TYPE = 0x80
CAN_29BIT_ID = 0x100
FD_BRS = 0x80000
FD_FRAME = 0x100000
FD_ESI = 0x200000

# Connect flags.
CAN_ID_BOTH = 0x800

# Filter types.
PASS_FILTER = 0x01
BLOCK_FILTER = 0x02
FLOW_CONTROL_FILTER = 0x03

# IOCTL IDs.
GET_CONFIG = 0x01
SET_CONFIG = 0x02
READ_VBATT = 0x03
CLEAR_TX_BUFFER = 0x07
CLEAR_RX_BUFFER = 0x08
CLEAR_MSG_FILTERS = 0x0A

# Configuration parameters.
DATA_RATE = 0x01
LOOPBACK = 0x03
ISO15765_BS = 0x1E
ISO15765_STMIN = 0x1F
BS_TX = 0x22
STMIN_TX = 0x23
ISO15765_WFT_MAX = 0x25
J1962_PINS = 0x8001
FD_CAN_DATA_PHASE_RATE = 0x805C
FD_ISO15765_TX_DATA_LENGTH = 0x805D
ISO15765_PAD_VALUE = 0x8060

PINS_CAN_6_14 = 0x060E

# Payload lengths a CAN FD frame can have.
FD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)
