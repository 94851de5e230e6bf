"""A python-can interface and a small ctypes binding for any J2534 (04.04) pass-thru provider."""

from .bus import CanProtocol, J2534Bus
from .isotp import IsoTpChannel
from .library import Channel, Device, J2534Error, Library, LoadError
from .providers import ProviderNotFound, registered_providers, resolve
from .rates import DEFAULT_DATA_BITRATE
from .uds import TimeoutException, UdsConnection

__all__ = ["J2534Bus", "CanProtocol", "IsoTpChannel", "UdsConnection", "TimeoutException", "Library", "Device",
           "Channel", "J2534Error", "LoadError", "ProviderNotFound", "registered_providers", "resolve",
           "DEFAULT_DATA_BITRATE"]
__version__ = "1.0.0"
