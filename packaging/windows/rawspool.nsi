; rawspool's installer for 64-bit Windows (NSIS 3, built by packaging/windows/build-installer.sh).
;
;   makensis -DVERSION=0.3.0 -DEXE=rawspool.exe -DCONFIG=config.yaml -DNOTICES=notices.txt
;            -DOUTFILE=rawspool-0.3.0-win64-setup.exe rawspool.nsi
;
; Installs rawspool.exe into $PROGRAMFILES64\rawspool and makes %ProgramData%\rawspool the
; service's folder: config.yaml (put there only when none exists, so an upgrade keeps the
; one in use), rawspool.log and the spool folder. Then registers the service rawspool
; through the program's own `rawspool.exe install`, run in that folder, and starts it. An
; upgrade stops the service before the program is replaced and starts it again after.
; The uninstaller stops and removes the service and the program; the service's folder stays.
;
; Silent: setup.exe /S. Exit status: 0 installed and running; 2 the service could not be
; registered (nothing is started); 3 installed, but the service did not start (its reason is
; in rawspool.log).

Unicode true
Target amd64-unicode
ManifestSupportedOS all

!macro Need NAME
  !ifndef ${NAME}
    !error "define ${NAME} (see build-installer.sh)"
  !endif
!macroend
!insertmacro Need VERSION
!insertmacro Need EXE
!insertmacro Need CONFIG
!insertmacro Need NOTICES
!insertmacro Need OUTFILE

!include "LogicLib.nsh"
!include "MUI2.nsh"
!include "x64.nsh"

!define SERVICE "rawspool"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\rawspool"
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\rawspool"

Name "rawspool ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\rawspool"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "rawspool"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "rawspool setup"
VIAddVersionKey "LegalCopyright" "the rawspool developers"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var DataDir

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "rawspool needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

; `sc query` of the service: its output in $R1, or "" when the service manager does not know it.
!macro QueryService
  nsExec::ExecToStack 'sc query ${SERVICE}'
  Pop $R0 ; exit status
  Pop $R1 ; output
  ${If} $R0 != 0
    StrCpy $R1 ""
  ${EndIf}
!macroend

; The number after NAME and its colon in $R1, as `sc query` prints it ("STATE : 4  RUNNING"),
; in $R2; -1 when there is none. Uses $R3 to $R7.
!macro QueryField NAME
  StrCpy $R2 -1
  StrLen $R3 $R1
  StrLen $R6 "${NAME}"
  StrCpy $R4 0
  ${DoWhile} $R4 < $R3
    StrCpy $R5 $R1 $R6 $R4
    ${If} $R5 == "${NAME}"
      IntOp $R4 $R4 + $R6
      ${DoWhile} $R4 < $R3
        StrCpy $R5 $R1 1 $R4
        ${If} $R5 != " "
        ${AndIf} $R5 != ":"
          ${Break}
        ${EndIf}
        IntOp $R4 $R4 + 1
      ${Loop}
      StrCpy $R2 ""
      ${DoWhile} $R4 < $R3
        StrCpy $R5 $R1 1 $R4
        IntOp $R7 $R5 + 0
        ${If} $R5 != "0"
        ${AndIf} $R7 = 0
          ${Break}
        ${EndIf}
        StrCpy $R2 "$R2$R5"
        IntOp $R4 $R4 + 1
      ${Loop}
      ${If} $R2 == ""
        StrCpy $R2 -1
      ${EndIf}
      StrCpy $R4 $R3 ; done
    ${EndIf}
    IntOp $R4 $R4 + 1
  ${Loop}
!macroend

; The service's state (1 STOPPED, 2 START_PENDING, 4 RUNNING; -1 when the service manager does
; not know it) in $R2, and its Win32 exit code in $R8, once it has left START_PENDING: the
; service stays pending until it listens. Waits up to 60 s.
!macro SettledServiceState
  StrCpy $R9 0
  ${Do}
    !insertmacro QueryService
    !insertmacro QueryField "WIN32_EXIT_CODE"
    StrCpy $R8 $R2
    !insertmacro QueryField "STATE"
    ${If} $R2 != 2
      ${Break}
    ${EndIf}
    IntOp $R9 $R9 + 1
    ${If} $R9 >= 120
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
!macroend

Section "rawspool"
  StrCpy $DataDir "$APPDATA\rawspool"

  ; An upgrade: the running service holds rawspool.exe; it stops cleanly, with its queued
  ; jobs kept in the spool folder, and starts again below.
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "ImagePath"
  ${If} $0 != ""
    DetailPrint "Stopping the service ${SERVICE}"
    nsExec::ExecToLog 'net stop ${SERVICE}'
    Pop $1
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "/oname=rawspool.exe" "${EXE}"
  File "/oname=THIRD-PARTY-NOTICES.txt" "${NOTICES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The service's folder. Its settings are the administrator's once they exist.
  CreateDirectory "$DataDir"
  SetOutPath "$DataDir"
  ${IfNot} ${FileExists} "$DataDir\config.yaml"
    File "/oname=config.yaml" "${CONFIG}"
  ${Else}
    DetailPrint "Keeping $DataDir\config.yaml"
  ${EndIf}
  File "/oname=config.yaml.example" "${CONFIG}"

  ; Registered (or, when it exists, pointed at this program again) with the service's folder
  ; as the working folder, which the service keeps on its command line.
  nsExec::ExecToLog '"$INSTDIR\rawspool.exe" install'
  Pop $1
  ${If} $1 != 0
    MessageBox MB_ICONSTOP "The service ${SERVICE} could not be registered (status $1)." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "rawspool"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "the rawspool developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\rawspool.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Comments" "Settings, log and spool: $DataDir"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize 0 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $2

  ; "Already running" is no failure. A service manager that does not yet know a service
  ; registered a moment ago (as Wine's, now and then) is asked again, for up to 10 s. The
  ; service is pending until it listens; one that stops on its way there with an exit code of
  ; its own (its settings, its port) has failed, and the reason is in its log. Wine's
  ; `net start` returns before the start is over, so the state is what tells.
  DetailPrint "Starting the service ${SERVICE}"
  StrCpy $4 0
  ${Do}
    nsExec::ExecToLog 'net start ${SERVICE}'
    Pop $1
    !insertmacro SettledServiceState
    ${If} $R2 == 4
      ${Break}
    ${EndIf}
    IntOp $4 $4 + 1
    ${If} $R8 == 1066 ; ERROR_SERVICE_SPECIFIC_ERROR: it ran, and its start failed
    ${OrIf} $R2 == 2
    ${OrIf} $4 >= 20
      MessageBox MB_ICONEXCLAMATION "rawspool is installed, but the service did not start: see $DataDir\rawspool.log." /SD IDOK
      SetErrorLevel 3
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
SectionEnd

Section "Uninstall"
  ; Stops the service (its queued jobs stay in the spool folder) and removes it. A service
  ; removed by hand before is no reason to stop here.
  ${If} ${FileExists} "$INSTDIR\rawspool.exe"
    nsExec::ExecToLog '"$INSTDIR\rawspool.exe" uninstall'
    Pop $0
  ${EndIf}

  ; A program that is somehow still running goes at the next restart.
  Delete /REBOOTOK "$INSTDIR\rawspool.exe"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DetailPrint "Kept the settings, the log and the spool folder in $APPDATA\rawspool"
SectionEnd
