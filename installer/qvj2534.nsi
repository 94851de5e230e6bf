; QUARVIS J2534 setup: the provider for 64-bit and 32-bit J2534 applications,
; registered where those applications look for it. build_installer.sh passes
;   VERSION   the library version text the provider reports
;   PAYLOAD   a folder with x64\ and x86\ holding exactly the files to install
;   REG_NAME  the name J2534 applications show for the provider
;   OUTFILE   the setup program to write

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true
; A file that cannot be written fails the setup instead of being skipped.
AllowSkipFiles off

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define VENDOR "QUARVIS"
!define PRODUCT "QUARVIS J2534"
!define PT_ROOT "SOFTWARE\PassThruSupport.04.04"
; One key name for every build, so a build with another adapter library
; replaces the registration of an earlier one.
!define PT_KEY "${PT_ROOT}\QUARVIS - CAN and CAN FD"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QVJ2534"
!define MENU_FOLDER "QUARVIS J2534"
!define ETAS_KEY "Software\ETAS\General"
; Exit code of a setup or uninstall that found its files in use.
!define EXIT_FILES_IN_USE 3
; The uninstaller proper; Uninstall.exe (uninstall_launcher.cpp) runs it and
; waits for it.
!define UNINSTALLER "x64\QVJ2534Uninstall.exe"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\QUARVIS\J2534"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var InUse
Var PreviousDir

; ---------------------------------------------------------------- pages

!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "$(WelcomeText)"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one used when neither the command line, the ETAS
; setting nor the user's interface language names one of these.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"
!include /CHARSET=UTF8 "strings_en.nsh"
!include /CHARSET=UTF8 "strings_zh.nsh"

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${VENDOR}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${VENDOR}"

; ---------------------------------------------------------------- what is installed

; Runs MACRO once for every file the setup places below DIR.
!macro ForEachInstalledFile MACRO DIR
  !insertmacro ${MACRO} "${DIR}\x64\QVJ2534.dll"
  !insertmacro ${MACRO} "${DIR}\x64\QVJ2534Endpoint.dll"
  !insertmacro ${MACRO} "${DIR}\x64\QVJ2534Config.exe"
  !insertmacro ${MACRO} "${DIR}\x64\j2534.exe"
  !insertmacro ${MACRO} "${DIR}\x64\QVAPI.dll"
  !insertmacro ${MACRO} "${DIR}\x64\QVJ2534Bridge.dll"
  !insertmacro ${MACRO} "${DIR}\x64\QVJ2534BridgeHost.exe"
  !insertmacro ${MACRO} "${DIR}\x86\QVJ25332.dll"
  !insertmacro ${MACRO} "${DIR}\x86\QVAPI.dll"
  !insertmacro ${MACRO} "${DIR}\x86\QVJ25332Bridge.dll"
  !insertmacro ${MACRO} "${DIR}\x86\QVJ25332BridgeHost.exe"
!macroend

; QVJ2534Config --bridge copies the bridge DLL of a view's bitness for each
; provider it registers there: x64\QVJ2534Bridge-<key>.dll for 64-bit
; applications, x86\QVJ25332Bridge-<key>.dll for 32-bit ones. Runs MACRO for
; each copy below DIR.
!macro ForEachBridgeCopy MACRO DIR
  !insertmacro ForEachBridgeCopyIn ${MACRO} "${DIR}\x64" "QVJ2534Bridge"
  !insertmacro ForEachBridgeCopyIn ${MACRO} "${DIR}\x86" "QVJ25332Bridge"
!macroend
!macro ForEachBridgeCopyIn MACRO FOLDER STEM
  ClearErrors
  FindFirst $R7 $R9 "${FOLDER}\${STEM}-*.dll"
  ${DoWhile} $R9 != ""
    !insertmacro ${MACRO} "${FOLDER}\$R9"
    FindNext $R7 $R9
  ${Loop}
  FindClose $R7
!macroend

; A file that exists but cannot be opened for writing is held by a running
; program (a loaded DLL or a started executable): it is noted in $InUse.
!macro NoteFileInUse FILE
  ${If} ${FileExists} "${FILE}"
    ClearErrors
    FileOpen $0 "${FILE}" a
    ${If} ${Errors}
      StrCpy $InUse "$InUse$\r$\n${FILE}"
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
!macroend

!macro DeleteInstalledFile FILE
  Delete "${FILE}"
!macroend

!macro RemoveInstalledFiles DIR
  !insertmacro ForEachInstalledFile DeleteInstalledFile "${DIR}"
  !insertmacro ForEachBridgeCopy DeleteInstalledFile "${DIR}"
  Delete "${DIR}\${UNINSTALLER}"
  Delete "${DIR}\Uninstall.exe"
  RMDir "${DIR}\x64"
  RMDir "${DIR}\x86"
  RMDir "${DIR}"
  ; The vendor folder of the default location goes when nothing else is in it.
  RMDir "$PROGRAMFILES64\QUARVIS"
!macroend

; Uninstall.exe waits for this uninstaller to hand on its exit code, so it is
; still running, and Windows lets a running program be moved but not deleted:
; it goes to the temporary folder, to be deleted when Windows next starts (as
; NSIS leaves its own uninstaller copies). Where it cannot be moved (another
; volume), it and the folder go at that start.
!macro MoveAwayRunningLauncher DIR
  ${If} ${FileExists} "${DIR}\Uninstall.exe"
    ClearErrors
    Delete "${DIR}\Uninstall.exe"
    ${If} ${Errors}
      GetTempFileName $1
      Delete "$1"
      ClearErrors
      Rename "${DIR}\Uninstall.exe" "$1"
      ${If} ${Errors}
        Delete /REBOOTOK "${DIR}\Uninstall.exe"
        RMDir /REBOOTOK "${DIR}"
      ${Else}
        Delete /REBOOTOK "$1"
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend

; Stops the setup or uninstall, before it has changed anything, when a file it
; would replace or remove is in use. Silent runs end with EXIT_FILES_IN_USE.
!macro StopWhenFilesInUse MESSAGE
  ${If} $InUse != ""
    DetailPrint "Files in use:$InUse"
    MessageBox MB_OK|MB_ICONSTOP "${MESSAGE}" /SD IDOK
    SetErrorLevel ${EXIT_FILES_IN_USE}
    Abort
  ${EndIf}
!macroend

; The provider's key in one registry view; each view names the library of
; its own bitness.
!macro WriteProviderKey VIEW ARCH LIBRARY
  SetRegView ${VIEW}
  WriteRegStr HKLM "${PT_KEY}" "Name" "${REG_NAME}"
  WriteRegStr HKLM "${PT_KEY}" "Vendor" "${VENDOR}"
  WriteRegStr HKLM "${PT_KEY}" "FunctionLibrary" "$INSTDIR\${ARCH}\${LIBRARY}"
  WriteRegStr HKLM "${PT_KEY}" "ConfigApplication" "$INSTDIR\x64\QVJ2534Config.exe"
  WriteRegStr HKLM "${PT_KEY}" "APIVersion" "04.04"
  WriteRegStr HKLM "${PT_KEY}" "ProductVersion" "${VERSION}"
  WriteRegStr HKLM "${PT_KEY}" "ProtocolsSupported" "CAN, ISO15765, CAN_PS, ISO15765_PS, CAN_FD_PS, ISO15765_FD_PS, GM_CAN_FD, GM_ISO15765_FD"
  WriteRegDWORD HKLM "${PT_KEY}" "CAN" 1
  WriteRegDWORD HKLM "${PT_KEY}" "ISO15765" 1
  WriteRegDWORD HKLM "${PT_KEY}" "CAN_PS" 1
  WriteRegDWORD HKLM "${PT_KEY}" "ISO15765_PS" 1
  WriteRegDWORD HKLM "${PT_KEY}" "CAN_FD_PS" 1
  WriteRegDWORD HKLM "${PT_KEY}" "ISO15765_FD_PS" 1
  WriteRegDWORD HKLM "${PT_KEY}" "GM_CAN_FD" 1
  WriteRegDWORD HKLM "${PT_KEY}" "GM_ISO15765_FD" 1
!macroend

; Each copy becomes this setup's bridge DLL, so a registration made with an
; earlier version forwards through this version's host.
!macro RefreshBridgeCopiesIn FOLDER STEM
  ClearErrors
  FindFirst $R7 $R9 "${FOLDER}\${STEM}-*.dll"
  ${DoWhile} $R9 != ""
    CopyFiles /SILENT "${FOLDER}\${STEM}.dll" "${FOLDER}\$R9"
    FindNext $R7 $R9
  ${Loop}
  FindClose $R7
!macroend

; The registrations QVJ2534Config --bridge made for the installation in the
; folder on the stack, in the current view: keys with BridgedFunctionLibrary
; whose FunctionLibrary is a file of that folder. Other keys are never touched.
!macro DefineBridgedRegistrationFunctions UN
Function ${UN}RemoveBridgedInView
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrLen $R4 "$R0\"
  StrCpy $R1 0
  ${Do}
    ClearErrors
    EnumRegKey $R2 HKLM "${PT_ROOT}" $R1
    ${If} ${Errors}
    ${OrIf} $R2 == ""
      ${Break}
    ${EndIf}
    ReadRegStr $R3 HKLM "${PT_ROOT}\$R2" "BridgedFunctionLibrary"
    ReadRegStr $R5 HKLM "${PT_ROOT}\$R2" "FunctionLibrary"
    StrCpy $R5 $R5 $R4
    ${If} $R3 != ""
    ${AndIf} $R5 == "$R0\"
      DeleteRegKey HKLM "${PT_ROOT}\$R2"
      ; The keys after it moved up one: the same index again.
    ${Else}
      IntOp $R1 $R1 + 1
    ${EndIf}
  ${Loop}
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend
!insertmacro DefineBridgedRegistrationFunctions ""
!insertmacro DefineBridgedRegistrationFunctions "un."

!macro RemoveBridgedRegistrations UN DIR
  SetRegView 64
  Push "${DIR}"
  Call ${UN}RemoveBridgedInView
  SetRegView 32
  Push "${DIR}"
  Call ${UN}RemoveBridgedInView
  SetRegView 64
!macroend

; Our key in both views; the common parent only when no other provider is left in it.
!macro DeleteProviderKeys
  SetRegView 64
  DeleteRegKey HKLM "${PT_KEY}"
  DeleteRegKey /ifempty HKLM "${PT_ROOT}"
  SetRegView 32
  DeleteRegKey HKLM "${PT_KEY}"
  DeleteRegKey /ifempty HKLM "${PT_ROOT}"
  SetRegView 64
!macroend

; ---------------------------------------------------------------- language

; The configuration program's choice: a --language=en or --language=zh
; anywhere in the command line (English looked for first), then the ETAS
; software's language setting, then the user's interface language (which
; NSIS has already put into $LANGUAGE).
!macro DefineLanguageFunctions UN
Function ${UN}TailHas  ; (text) -> 1 when the command line contains it, case-sensitive
  Exch $R1
  Push $R0
  Push $R2
  Push $R3
  Push $R4
  ${GetParameters} $R0
  StrLen $R2 $R1
  StrCpy $R3 0
  StrCpy $R4 0
  ${Do}
    StrCpy $R9 $R0 $R2 $R3
    ${If} $R9 == ""
      ${Break}
    ${EndIf}
    ${If} $R9 S== $R1
      StrCpy $R4 1
      ${Break}
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${Loop}
  StrCpy $R1 $R4
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R0
  Exch $R1
FunctionEnd

Function ${UN}EtasLanguageIn  ; (value read, or "") -> LANGID or 0
  Exch $R1
  ${If} $R1 == "Chinese"
    StrCpy $R1 2052
  ${ElseIf} $R1 == "English"
  ${OrIf} $R1 == "German"
  ${OrIf} $R1 == "French"
  ${OrIf} $R1 == "Japanese"
    StrCpy $R1 1033
  ${Else}
    StrCpy $R1 0
  ${EndIf}
  Exch $R1
FunctionEnd

Function ${UN}ChooseLanguage
  Push "--language=en"
  Call ${UN}TailHas
  Pop $0
  ${If} $0 == 1
    StrCpy $LANGUAGE ${LANG_ENGLISH}
    Return
  ${EndIf}
  Push "--language=zh"
  Call ${UN}TailHas
  Pop $0
  ${If} $0 == 1
    StrCpy $LANGUAGE ${LANG_SIMPCHINESE}
    Return
  ${EndIf}
  ; ReadRegStr leaves the text empty for a missing value or one of another type.
  !insertmacro EtasLanguageFrom "${UN}" HKCU 64
  !insertmacro EtasLanguageFrom "${UN}" HKCU 32
  !insertmacro EtasLanguageFrom "${UN}" HKLM 64
  !insertmacro EtasLanguageFrom "${UN}" HKLM 32
  SetRegView 64
FunctionEnd
!macroend

!macro EtasLanguageFrom UN ROOT VIEW
  SetRegView ${VIEW}
  ReadRegStr $1 ${ROOT} "${ETAS_KEY}" "Language"
  Push $1
  Call ${UN}EtasLanguageIn
  Pop $1
  ${If} $1 != 0
    StrCpy $LANGUAGE $1
    SetRegView 64
    Return
  ${EndIf}
!macroend

!insertmacro DefineLanguageFunctions ""
!insertmacro DefineLanguageFunctions "un."

Function .onInit
  SetRegView 64
  Call ChooseLanguage
FunctionEnd

Function un.onInit
  SetRegView 64
  Call un.ChooseLanguage
FunctionEnd

; ---------------------------------------------------------------- install

Section "-Provider"
  SetRegView 64
  ReadRegStr $PreviousDir HKLM "${UNINST_KEY}" "InstallLocation"

  ; Nothing is touched unless every file to be replaced can be.
  StrCpy $InUse ""
  !insertmacro ForEachInstalledFile NoteFileInUse "$INSTDIR"
  !insertmacro ForEachBridgeCopy NoteFileInUse "$INSTDIR"
  ${If} $PreviousDir != ""
  ${AndIf} $PreviousDir != $INSTDIR
    !insertmacro ForEachInstalledFile NoteFileInUse "$PreviousDir"
    !insertmacro ForEachBridgeCopy NoteFileInUse "$PreviousDir"
  ${EndIf}
  !insertmacro StopWhenFilesInUse "$(FilesInUse)"

  ; An earlier installation elsewhere moves here; its keys go so that no stale
  ; value survives.
  ${If} $PreviousDir != ""
  ${AndIf} $PreviousDir != $INSTDIR
    ; What QVJ2534Config --bridge registered there goes with it: the
    ; registrations name files of that folder.
    !insertmacro RemoveBridgedRegistrations "" "$PreviousDir"
    !insertmacro RemoveInstalledFiles "$PreviousDir"
  ${EndIf}
  SetShellVarContext all
  ReadRegStr $0 HKLM "${UNINST_KEY}" "StartMenuShortcut"
  ${If} $0 != ""
    Delete "$0"
  ${EndIf}
  !insertmacro DeleteProviderKeys

  SetOutPath "$INSTDIR\x64"
  File "${PAYLOAD}\x64\QVJ2534.dll"
  File "${PAYLOAD}\x64\QVJ2534Endpoint.dll"
  File "${PAYLOAD}\x64\QVJ2534Config.exe"
  File "${PAYLOAD}\x64\j2534.exe"
  File "${PAYLOAD}\x64\QVAPI.dll"
  File "${PAYLOAD}\x64\QVJ2534Bridge.dll"
  File "${PAYLOAD}\x64\QVJ2534BridgeHost.exe"
  !insertmacro RefreshBridgeCopiesIn "$INSTDIR\x64" "QVJ2534Bridge"
  SetOutPath "$INSTDIR\x86"
  File "${PAYLOAD}\x86\QVJ25332.dll"
  File "${PAYLOAD}\x86\QVAPI.dll"
  File "${PAYLOAD}\x86\QVJ25332Bridge.dll"
  File "${PAYLOAD}\x86\QVJ25332BridgeHost.exe"
  !insertmacro RefreshBridgeCopiesIn "$INSTDIR\x86" "QVJ25332Bridge"
  SetOutPath "$INSTDIR"
  File "${PAYLOAD}\Uninstall.exe"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  !insertmacro WriteProviderKey 64 x64 QVJ2534.dll
  !insertmacro WriteProviderKey 32 x86 QVJ25332.dll
  SetRegView 64

  CreateDirectory "$SMPROGRAMS\${MENU_FOLDER}"
  CreateShortcut "$SMPROGRAMS\${MENU_FOLDER}\$(ShortcutName).lnk" "$INSTDIR\x64\QVJ2534Config.exe"

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${VENDOR}"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\x64\QVJ2534Config.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  ; The shortcut's name depends on the language of the setup that made it.
  WriteRegStr HKLM "${UNINST_KEY}" "StartMenuShortcut" "$SMPROGRAMS\${MENU_FOLDER}\$(ShortcutName).lnk"
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" "$0"
SectionEnd

; ---------------------------------------------------------------- uninstall

; Removes what the setup wrote and what QVJ2534Config --bridge added for it,
; and nothing else: the user's settings under HKEY_CURRENT_USER, the
; provider's log files and other vendors' registrations stay.
Section "Uninstall"
  SetRegView 64
  StrCpy $InUse ""
  !insertmacro ForEachInstalledFile NoteFileInUse "$INSTDIR"
  !insertmacro ForEachBridgeCopy NoteFileInUse "$INSTDIR"
  !insertmacro StopWhenFilesInUse "$(UnFilesInUse)"

  SetShellVarContext all
  ReadRegStr $0 HKLM "${UNINST_KEY}" "StartMenuShortcut"
  ${If} $0 != ""
    Delete "$0"
  ${EndIf}
  RMDir "$SMPROGRAMS\${MENU_FOLDER}"

  !insertmacro MoveAwayRunningLauncher "$INSTDIR"
  !insertmacro RemoveBridgedRegistrations "un." "$INSTDIR"
  !insertmacro RemoveInstalledFiles "$INSTDIR"
  !insertmacro DeleteProviderKeys
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
