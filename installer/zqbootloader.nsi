; The Windows installer of ZQ BootLoader, built by scripts/package windows with Debian's NSIS:
;   makensis -DVERSION=1.0.0.0 -DFILES=files.nsh -DOUTFILE=setup.exe installer/zqbootloader.nsi
; FILES is written by scripts/package: the macros ZQ_INSTALL_FILES and ZQ_REMOVE_FILES name
; every file of the program's folder, so that the uninstaller removes exactly what was installed
; (a file the user put into the folder stays, and the folder with it).
;
; For the current user (the default; into %LOCALAPPDATA%\Programs, no administrator needed) or
; for all users (Program Files; the installer asks, or /AllUsers on the command line). The
; Start-menu entry and the ".mhx" association are components; silently (/S) both are made,
; /NOASSOCIATION leaves the association out. The association goes to the classes of the
; chosen scope: HKEY_CURRENT_USER\Software\Classes or HKEY_LOCAL_MACHINE\Software\Classes.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef FILES
  !error "FILES is not defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE is not defined"
!endif

!define PRODUCT "ZQ BootLoader"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZQBootLoader"
!define PROGRAM "zqbootloader.exe"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "ZQ"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_DEFAULT_CURRENTUSER
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "${PRODUCT}"
; The uninstaller finds the scope it was installed in from its uninstall entry.
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh
!include x64.nsh

!include "${FILES}"

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

Section "!${PRODUCT}" SecProgram
  SectionIn RO
  !insertmacro ZQ_INSTALL_FILES
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "ZQ"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Ярлык в меню «Пуск»" SecStartMenu
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}"
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "StartMenuEntry" 1
SectionEnd

Section "Открывать файлы .mhx этой программой" SecAssociation
  WriteRegStr SHCTX "Software\Classes\.mhx" "" "MHXFile"
  WriteRegStr SHCTX "Software\Classes\MHXFile\DefaultIcon" "" "$INSTDIR\${PROGRAM},0"
  WriteRegStr SHCTX "Software\Classes\MHXFile\shell\open\command" "" '"$INSTDIR\${PROGRAM}" "%1"'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "MhxAssociation" 1
  ; SHCNE_ASSOCCHANGED, SHCNF_IDLIST
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} работает только в 64-разрядной Windows."
    Abort
  ${EndIf}
  SetRegView 64
  !insertmacro MULTIUSER_INIT
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOASSOCIATION" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecAssociation}
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  !insertmacro MULTIUSER_UNINIT
FunctionEnd

Section "Uninstall"
  ReadRegDWORD $0 SHCTX "${UNINSTALL_KEY}" "StartMenuEntry"
  ${If} $0 == 1
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ${EndIf}
  ; The association only while it still opens this program (the user may have changed it).
  ReadRegDWORD $0 SHCTX "${UNINSTALL_KEY}" "MhxAssociation"
  ReadRegStr $1 SHCTX "Software\Classes\MHXFile\shell\open\command" ""
  ${If} $0 == 1
  ${AndIf} $1 == '"$INSTDIR\${PROGRAM}" "%1"'
    DeleteRegKey SHCTX "Software\Classes\MHXFile"
    ReadRegStr $2 SHCTX "Software\Classes\.mhx" ""
    ${If} $2 == "MHXFile"
      DeleteRegKey SHCTX "Software\Classes\.mhx"
    ${EndIf}
    System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
  ${EndIf}
  !insertmacro ZQ_REMOVE_FILES
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
