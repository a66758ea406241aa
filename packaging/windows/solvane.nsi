; The Windows installer of Solvane: 64-bit, installed for the current user
; only (no administrator rights), in the user's own programs folder.
;
; It understands what the in-app updater passes:
;   /P       passive: no questions, the progress is shown and the window closes by itself
;   /S       silent: nothing is shown (NSIS's own switch)
;   /R       start the application when the installation is done
;   /UPDATE  an update over an installed copy: wait for the running copy to end
;   /ARGS    everything after it is the application's own arguments, passed on when it is started
;
; Beside the application goes Microsoft's WebView2 loader (from the WebView2
; SDK, whose terms allow shipping it): the application finds the runtime through it.
;
; Its version resource says which release it installs, for the client that
; updates through it and the release check to read before anything runs:
; the version, the service the program reaches and the update key it trusts.
;
; makensis -DVERSION=<x.y.z> -DSERVICE=<scheme://host> -DPUBKEY=<Base64 of the key file>
;          -DEXE=<solvane.exe> -DLOADER=<WebView2Loader.dll> -DLICENSES=<folder of *.txt>
;          -DICON=<solvane.ico>
;          -DOUT=<setup.exe> solvane.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
; The installed files get their installation time, not the build's: the same
; inputs make the same installer.
SetDateSave off
RequestExecutionLevel user

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "StrFunc.nsh"
${StrStr}

!define PRODUCT "Solvane"
!define COMPANY "tavik"
!define IDENTIFIER "fr.tavik.solvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"

Name "${PRODUCT}"
OutFile "${OUT}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "SolvaneService" "${SERVICE}"
VIAddVersionKey /LANG=0 "SolvanePubkey" "${PUBKEY}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${COMPANY}"
ShowInstDetails show

Var Passive
Var Restart
Var Update
Var AppArgs

Page directory SkipWhenPassive
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Splits the parameters at the first word /ARGS: the installer's options
; before it into $0, the application's arguments after it (one space
; dropped) into $AppArgs.
Function SplitArguments
  ${GetParameters} $1
  StrCpy $0 $1
  StrCpy $AppArgs ""
  StrLen $2 $1
  IntOp $2 $2 - 4
  StrCpy $3 0
  ${DoWhile} $3 < $2
    StrCpy $4 $1 5 $3
    ${If} $4 == "/ARGS"
      IntOp $5 $3 - 1
      StrCpy $6 " "
      ${If} $3 > 0
        StrCpy $6 $1 1 $5
      ${EndIf}
      IntOp $7 $3 + 5
      StrCpy $8 $1 1 $7
      StrCpy $9 0
      ${If} $8 == " "
      ${OrIf} $8 == ""
        StrCpy $9 1
      ${EndIf}
      ${If} $6 == " "
      ${AndIf} $9 == 1
        StrCpy $0 $1 $3
        IntOp $7 $7 + 1
        StrCpy $AppArgs $1 "" $7
        ${Break}
      ${EndIf}
    ${EndIf}
    IntOp $3 $3 + 1
  ${Loop}
FunctionEnd

Function .onInit
  Call SplitArguments
  StrCpy $0 " $0 "
  StrCpy $Passive 0
  StrCpy $Restart 0
  StrCpy $Update 0
  ${StrStr} $1 $0 " /P "
  ${If} $1 != ""
    StrCpy $Passive 1
    SetAutoClose true
  ${EndIf}
  ${StrStr} $1 $0 " /R "
  ${If} $1 != ""
    StrCpy $Restart 1
  ${EndIf}
  ${StrStr} $1 $0 " /UPDATE "
  ${If} $1 != ""
    StrCpy $Update 1
  ${EndIf}
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  ${If} $Update == 1
    ; The running copy ends right after it starts us: wait until its file can be replaced.
    StrCpy $1 0
    ${DoWhile} $1 < 50
      ClearErrors
      FileOpen $2 "$INSTDIR\solvane.exe" a
      ${IfNot} ${Errors}
        FileClose $2
        ${Break}
      ${EndIf}
      ${IfNot} ${FileExists} "$INSTDIR\solvane.exe"
        ${Break}
      ${EndIf}
      Sleep 200
      IntOp $1 $1 + 1
    ${Loop}
  ${EndIf}
  File "/oname=solvane.exe" "${EXE}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  ; The licences of the libraries and runtimes the program carries.
  SetOutPath "$INSTDIR\licenses"
  File "${LICENSES}/*.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\solvane.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\solvane.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function .onInstSuccess
  ${If} $Restart == 1
    ${If} $AppArgs == ""
      Exec '"$INSTDIR\solvane.exe"'
    ${Else}
      Exec '"$INSTDIR\solvane.exe" $AppArgs'
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\solvane.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; The installer the last update kept (as large as a release); the user's
  ; profile beside it stays, as users expect of an uninstall.
  Delete "$LOCALAPPDATA\${IDENTIFIER}\updates\last-installer"
  RMDir "$LOCALAPPDATA\${IDENTIFIER}\updates"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
