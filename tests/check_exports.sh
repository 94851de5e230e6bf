#!/usr/bin/env bash
# Checks the export tables of the Windows libraries: the fourteen J2534 names,
# undecorated, with ordinals 1..14, and the native library's nineteen functions;
# and the core's imports: system DLLs only, winmm not among them.
#   check_exports.sh <bin folder> <x86_64|i686>
set -euo pipefail
bin=$1
objdump=$2-w64-mingw32-objdump
names=(PassThruOpen PassThruClose PassThruConnect PassThruDisconnect PassThruReadMsgs PassThruWriteMsgs
       PassThruStartPeriodicMsg PassThruStopPeriodicMsg PassThruStartMsgFilter PassThruStopMsgFilter
       PassThruSetProgrammingVoltage PassThruReadVersion PassThruGetLastError PassThruIoctl)
fail=0
check_j2534() {  # check_j2534 <dll>
    local dll=$1 table
    [ -f "$dll" ] || { echo "missing $dll"; fail=1; return; }
    # objdump prints the ordinal as its index (ordinal - 1) in the name table.
    table=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
    for i in "${!names[@]}"; do
        if ! grep -Eq "\[ *$i\] ${names[$i]}\$" <<<"$table"; then
            echo "$dll: ${names[$i]} is not exported undecorated at ordinal $((i + 1))"; fail=1
        fi
    done
    local count
    count=$(grep -Ec '^\s*\[ *[0-9]+\] ' <<<"$table" || true)
    [ "$count" -eq 14 ] || { echo "$dll: $count exports, expected 14"; fail=1; }
}
for dll in "$bin"/QVJ2534.dll "$bin"/QVJ25332.dll "$bin"/QVJ2534Endpoint.dll "$bin"/QVJ2534Bridge.dll "$bin"/QVJ25332Bridge.dll; do
    [ -f "$dll" ] && check_j2534 "$dll"
done
core=QVJ2534.dll; [ "$2" = i686 ] && core=QVJ25332.dll
if [ -f "$bin/$core" ]; then
    # Imports: system DLLs only (the C++ runtime is linked in). The timer
    # resolution the workers hold comes from winmm, loaded by name when a
    # worker first runs: imported, it would be loaded and unloaded with the
    # core, and its set-up keeps handles each time.
    imports=$("$objdump" -p "$bin/$core")
    grep -qi 'DLL Name: WINMM.dll' <<<"$imports" && { echo "$core imports WINMM.dll"; fail=1; }
    for f in timeBeginPeriod timeEndPeriod; do
        grep -aq "$f" "$bin/$core" || { echo "$core: no $f to look up in winmm"; fail=1; }
    done
    for dll in $(grep -i 'DLL Name:' <<<"$imports" | awk '{print $3}'); do
        case "${dll,,}" in
            kernel32.dll|advapi32.dll|msvcrt.dll|user32.dll|api-ms-win-*) ;;
            *) echo "$core imports $dll, which a clean Windows may not have"; fail=1 ;;
        esac
    done
else
    echo "missing $core"; fail=1
fi
if [ -f "$bin/QVAPI.dll" ]; then
    qvapi=$("$objdump" -p "$bin/QVAPI.dll")
    for f in QV_Init QV_UnInit QV_Enumerate QV_OpenEx QV_Close QV_Read QV_Write QV_SetBitrate QV_GetBitrate \
             QV_SetCanMode QV_GetCanMode QV_SetTerminalRegister QV_GetTerminalRegister QV_ClearBufferEx \
             QV_ClearBuffer QV_RecoverBusOff QV_GetStatus QV_GetTimestamp QV_GetVersion; do
        grep -Eq "\] $f\$" <<<"$qvapi" || { echo "QVAPI.dll: $f not exported undecorated"; fail=1; }
    done
fi
[ $fail -eq 0 ] && echo "exports of $bin are correct"
exit $fail
