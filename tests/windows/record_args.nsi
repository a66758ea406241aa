; A 64-bit test installer that only records how it was started: its command
; line, as UTF-16, in cmdline.txt beside itself. OUT names the installer.
Unicode true
Target amd64-unicode
Name "Solvane test installer"
OutFile "${OUT}"
RequestExecutionLevel user
SilentInstall silent

Section
  FileOpen $0 "$EXEDIR\cmdline.txt" w
  FileWriteUTF16LE $0 $CMDLINE
  FileClose $0
SectionEnd
