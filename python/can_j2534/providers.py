"""Finding a J2534 provider: a path, a name registered on Windows, or ``J2534_PROVIDER``."""

import ctypes
import os
import sys
from typing import Dict, List, Optional

ENVIRONMENT_VARIABLE = "J2534_PROVIDER"
REGISTRY_PATH = r"SOFTWARE\PassThruSupport.04.04"

_OWN_BITS = ctypes.sizeof(ctypes.c_void_p) * 8


def registry_view(winreg, pointer_bits: int = _OWN_BITS) -> int:
    """The registry view whose providers this interpreter can load: a 64-bit
    process loads 64-bit libraries only, a 32-bit one those of the 32-bit view."""
    return winreg.KEY_WOW64_64KEY if pointer_bits == 64 else winreg.KEY_WOW64_32KEY


def registered_providers(winreg=None, pointer_bits: int = _OWN_BITS) -> List[Dict[str, str]]:
    """The providers registered for this interpreter's bitness: each with
    ``name``, ``vendor``, ``library`` and ``key``. Empty off Windows."""
    if winreg is None:
        if sys.platform != "win32":
            return []
        import winreg  # pylint: disable=import-outside-toplevel,redefined-outer-name
    access = winreg.KEY_READ | registry_view(winreg, pointer_bits)
    try:
        root = winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, REGISTRY_PATH, 0, access)
    except OSError:
        return []
    found = []
    with root:
        index = 0
        while True:
            try:
                key_name = winreg.EnumKey(root, index)
            except OSError:
                break
            index += 1
            try:
                with winreg.OpenKey(root, key_name, 0, access) as key:
                    values = {}
                    for value in ("Name", "Vendor", "FunctionLibrary"):
                        try:
                            data, _ = winreg.QueryValueEx(key, value)
                            values[value] = str(data)
                        except OSError:
                            values[value] = ""
            except OSError:
                continue
            if values["FunctionLibrary"]:
                found.append({"name": values["Name"], "vendor": values["Vendor"],
                              "library": values["FunctionLibrary"], "key": key_name})
    return found


class ProviderNotFound(LookupError):
    pass


def resolve(provider: Optional[str], winreg=None, pointer_bits: int = _OWN_BITS) -> str:
    """The library path for ``provider``: an existing file, else a registered
    name (Windows), else ``J2534_PROVIDER`` when ``provider`` is None."""
    source = "provider"
    if provider is None:
        provider = os.environ.get(ENVIRONMENT_VARIABLE)
        source = ENVIRONMENT_VARIABLE
        if not provider:
            raise ProviderNotFound(
                f"no J2534 provider: give provider=PATH or a registered name, or set {ENVIRONMENT_VARIABLE}")
    provider = os.fspath(provider)
    if os.path.isfile(provider):
        return provider
    # This interpreter's bitness first; a name registered for the other only
    # is reached through the bitness bridge.
    for bits in (pointer_bits, 32 if pointer_bits == 64 else 64):
        for p in registered_providers(winreg, bits):
            if provider in (p["name"], p["key"]):
                return p["library"]
    if winreg is not None or sys.platform == "win32":
        raise ProviderNotFound(f"J2534 provider {provider!r} ({source}) is neither a file nor a name registered "
                               f"under HKLM\\{REGISTRY_PATH}")
    raise ProviderNotFound(f"J2534 provider {provider} ({source}): no such file")
