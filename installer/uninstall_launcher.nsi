; Uninstall.exe: runs the uninstaller and waits for it, so that whoever
; started Uninstall.exe gets the uninstall's own exit code (0 done, 3 files
; in use and nothing removed, 1 cancelled, 2 failed). NSIS's uninstaller,
; started directly, hands its work to a copy of itself and returns 0 at once.
; build_installer.sh passes
;   VERSION   the library version text the provider reports
;   OUTFILE   the program to write

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true
SilentInstall silent

!include FileFunc.nsh
!include LogicLib.nsh

!define UNINSTALLER "x64\QVJ2534Uninstall.exe"
!define EXIT_FAILED 2

Name "QUARVIS J2534"
OutFile "${OUTFILE}"
VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey "ProductName" "QUARVIS J2534"
VIAddVersionKey "CompanyName" "QUARVIS"
VIAddVersionKey "FileDescription" "QUARVIS J2534 uninstall"
VIAddVersionKey "FileVersion" "${VERSION}"

Section
  ${GetParameters} $R0
  ; The uninstaller runs from a copy in this program's temporary folder, in
  ; place for the installation folder (_?=, which takes the rest of the
  ; command line, unquoted), so the installation folder holds nothing of it
  ; while it removes that folder.
  InitPluginsDir
  ClearErrors
  CopyFiles /SILENT "$EXEDIR\${UNINSTALLER}" "$PLUGINSDIR\QVJ2534Uninstall.exe"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "Cannot run $EXEDIR\${UNINSTALLER}." /SD IDOK
    SetErrorLevel ${EXIT_FAILED}
    Return
  ${EndIf}
  ClearErrors
  ExecWait '"$PLUGINSDIR\QVJ2534Uninstall.exe" $R0 _?=$EXEDIR' $R1
  ${If} ${Errors}
    SetErrorLevel ${EXIT_FAILED}
  ${Else}
    SetErrorLevel $R1
  ${EndIf}
SectionEnd
