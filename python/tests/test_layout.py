"""What the Windows builds would get, proven here: record layouts for 32- and
64-bit processes, checked against our C header by both Windows compilers, the
calling convention, and the registry view a provider name is looked up in."""

import ctypes
import shutil
import subprocess
import sys

import pytest

from can_j2534 import passthru as pt
from can_j2534.library import calling_convention, loader_name
from can_j2534.providers import ProviderNotFound, registered_providers, registry_view, resolve
from conftest import REPOSITORY

POINTER_STAND_INS = {32: ctypes.c_uint32, 64: ctypes.c_uint64}

LIST_HEADERS = [("SCONFIG_LIST", "NumOfParams", "ConfigPtr"),
                ("SPARAM_LIST", "NumOfParams", "SParamPtr"),
                ("SBYTE_ARRAY", "NumOfBytes", "BytePtr")]

MESSAGE_FIELDS = ["ProtocolID", "RxStatus", "TxFlags", "Timestamp", "DataSize", "ExtraDataIndex", "Data"]


def layouts(bits):
    """(record, field, offset) and (record, size) as this package lays them out
    in a process with ``bits``-bit pointers."""
    offsets, sizes = [], []
    for name, count, pointer in LIST_HEADERS:
        header = pt.list_header(name, count, pointer, POINTER_STAND_INS[bits])
        offsets += [(name, count, getattr(header, count).offset), (name, pointer, getattr(header, pointer).offset)]
        sizes.append((name, ctypes.sizeof(header)))
    for field in MESSAGE_FIELDS:
        offsets.append(("PASSTHRU_MSG", field, getattr(pt.PASSTHRU_MSG, field).offset))
    sizes += [("PASSTHRU_MSG", ctypes.sizeof(pt.PASSTHRU_MSG)), ("SCONFIG", ctypes.sizeof(pt.SCONFIG)),
              ("SPARAM", ctypes.sizeof(pt.SPARAM))]
    return offsets, sizes


@pytest.mark.parametrize("bits", [32, 64])
def test_records_have_the_layout_every_provider_reads(bits):
    offsets, sizes = layouts(bits)
    sizes = dict(sizes)
    assert sizes["PASSTHRU_MSG"] == 4152
    assert sizes["SCONFIG"] == 8 and sizes["SPARAM"] == 12
    for name, _, pointer in LIST_HEADERS:
        assert (name, pointer, 4) in offsets  # right behind the count, in both builds
        assert sizes[name] == 4 + bits // 8
    assert [o for r, _, o in offsets if r == "PASSTHRU_MSG"] == [0, 4, 8, 12, 16, 20, 24]


def test_this_process_uses_the_same_layout():
    bits = ctypes.sizeof(ctypes.c_void_p) * 8
    for name, count, pointer in LIST_HEADERS:
        real = getattr(pt, name)
        assert getattr(real, pointer).offset == 4 and ctypes.sizeof(real) == 4 + bits // 8
    # A structure of C unsigned longs is what goes wrong on 64-bit Linux.
    assert ctypes.sizeof(pt.PASSTHRU_MSG) == 4152


@pytest.mark.parametrize("compiler,bits", [("i686-w64-mingw32-g++", 32), ("x86_64-w64-mingw32-g++", 64)])
def test_the_windows_compilers_agree_with_these_layouts(tmp_path, compiler, bits):
    """Our C header, compiled for 32- and 64-bit Windows, has every offset and
    size this package uses for that bitness."""
    if shutil.which(compiler) is None:
        pytest.skip(f"{compiler} is not installed")
    offsets, sizes = layouts(bits)
    checks = [f"static_assert(offsetof(j2534::{r}, {f}) == {o});" for r, f, o in offsets]
    checks += [f"static_assert(sizeof(j2534::{r}) == {s});" for r, s in sizes]
    source = tmp_path / "layout.cpp"
    source.write_text('#include <cstddef>\n#include "j2534/j2534.h"\n' + "\n".join(checks) + "\n")
    result = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", f"-I{REPOSITORY / 'include'}", str(source)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


CONVENTIONS = [("win32", 32, "stdcall", "WinDLL"), ("win32", 64, "cdecl", "CDLL"),
               ("linux", 64, "cdecl", "CDLL"), ("linux", 32, "cdecl", "CDLL"), ("darwin", 64, "cdecl", "CDLL")]


@pytest.mark.parametrize("system,bits,convention,loader", CONVENTIONS)
def test_the_calling_convention_follows_the_platform(system, bits, convention, loader):
    assert calling_convention(system, bits) == convention
    assert loader_name(system, bits) == loader


def test_this_process_loads_providers_with_the_c_convention():
    assert sys.platform != "win32" and loader_name() == "CDLL"


class FakeRegistry:
    """The registry calls the package makes, over two views of HKLM."""

    HKEY_LOCAL_MACHINE = "HKLM"
    KEY_READ = 0x20019
    KEY_WOW64_64KEY = 0x0100
    KEY_WOW64_32KEY = 0x0200

    class Key:
        def __init__(self, children=None, values=None):
            self.children, self.values = children or {}, values or {}

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            pass

    def __init__(self, views):
        self.views = views  # view flag -> {provider key: values}
        self.opened_views = []

    def OpenKey(self, parent, name, reserved, access):
        if parent == self.HKEY_LOCAL_MACHINE:
            view = access & (self.KEY_WOW64_64KEY | self.KEY_WOW64_32KEY)
            self.opened_views.append(view)
            if name != r"SOFTWARE\PassThruSupport.04.04" or view not in self.views:
                raise OSError(2, "not found")
            return self.Key({k: self.Key(values=v) for k, v in self.views[view].items()})
        return parent.children[name]

    def EnumKey(self, key, index):
        names = list(key.children)
        if index >= len(names):
            raise OSError(259, "no more items")
        return names[index]

    def QueryValueEx(self, key, name):
        if name not in key.values:
            raise OSError(2, "not found")
        return key.values[name], 1


REGISTRY = FakeRegistry({
    FakeRegistry.KEY_WOW64_64KEY: {
        "QUARVIS - CAN and CAN FD": {"Name": "QUARVIS CAN/CAN FD", "Vendor": "QUARVIS",
                                     "FunctionLibrary": r"C:\QV\x64\QVJ2534.dll"},
        "Broken": {"Name": "no library"},
    },
    FakeRegistry.KEY_WOW64_32KEY: {
        "QUARVIS - CAN and CAN FD": {"Name": "QUARVIS CAN/CAN FD", "Vendor": "QUARVIS",
                                     "FunctionLibrary": r"C:\QV\x86\QVJ25332.dll"},
        "Old": {"Name": "A 32-bit only provider", "FunctionLibrary": r"C:\Old\old32.dll"},
    },
})


@pytest.mark.parametrize("bits,library", [(64, r"C:\QV\x64\QVJ2534.dll"), (32, r"C:\QV\x86\QVJ25332.dll")])
def test_a_registered_name_gives_the_library_of_the_interpreters_bitness(bits, library):
    assert registry_view(REGISTRY, bits) == (REGISTRY.KEY_WOW64_64KEY if bits == 64 else REGISTRY.KEY_WOW64_32KEY)
    assert resolve("QUARVIS CAN/CAN FD", REGISTRY, bits) == library
    assert resolve("QUARVIS - CAN and CAN FD", REGISTRY, bits) == library  # the key's name works too


def test_providers_of_the_interpreters_view_are_listed_and_the_others_reached_through_the_bridge():
    assert [p["name"] for p in registered_providers(REGISTRY, 64)] == ["QUARVIS CAN/CAN FD"]
    assert [p["name"] for p in registered_providers(REGISTRY, 32)] == ["QUARVIS CAN/CAN FD",
                                                                       "A 32-bit only provider"]
    # Registered for 32-bit programs only: its library, which the bridge reaches.
    assert resolve("A 32-bit only provider", REGISTRY, 64) == r"C:\Old\old32.dll"
    with pytest.raises(ProviderNotFound) as e:
        resolve("Nobody's provider", REGISTRY, 64)
    assert "Nobody's provider" in str(e.value) and "PassThruSupport.04.04" in str(e.value)
    assert registered_providers(FakeRegistry({}), 64) == []
