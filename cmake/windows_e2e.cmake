# End-to-end tests of zqbootloader.exe under Wine against the Linux simulator. The tests are a
# program of the Linux build (tests/wine, zq_wine_tests), run from here with the path of this
# build's program; without that build they are skipped with a line that says so.
set(ZQ_HOST_BUILD_DIR ${PROJECT_SOURCE_DIR}/build/plain CACHE PATH
    "The Linux build whose simulator and Wine tests drive the Windows program")
set(_runner ${ZQ_HOST_BUILD_DIR}/tests/zq_wine_tests)
set(_wine_tests
    WineSerial.UpdatesTheDeviceOverTheComPort
    WineSerial.MissingPortIsReportedWithItsText
    WineSerial.APortAndTheUsbLockHeldByAnotherInstance
    WineSerial.ParityAndProtocolComeFromTheRegistry
    WineSerial.ACyrillicFileNameIsOpened
    TcpAndUdp/WineEthernet.UpdatesTheDeviceOnLoopback/T1
    TcpAndUdp/WineEthernet.UpdatesTheDeviceOnLoopback/E1
    WineNetwork.UpdatesAnOrvelOnTheSimulatedUsbBus
    WineNetwork.TakesThePasswordFromTheEnvironment)
# What a program over Qt needs under Wine: the program's folder for zq_window.dll, Qt's DLLs
# and plugins (cmake/windows_deploy.cmake); Qt's offscreen platform with a font folder of the
# host (Wine hands WINEQT_* on as QT_*, and no QT_* of the host).
string(REPLACE "/" "\\" _app_windows "Z:${PROJECT_BINARY_DIR}/app")
set(ZQ_WINE_QT_ENVIRONMENT
    "WINEPATH=${_app_windows}"
    "WINEQT_PLUGIN_PATH=${_app_windows}"
    "WINEQT_QPA_PLATFORM=offscreen"
    "WINEQT_LOGGING_TO_CONSOLE=1"
    "WINEQT_QPA_FONTDIR=Z:\\usr\\share\\fonts\\truetype\\dejavu")
set(_window_environment)
if(TARGET zq_window)
  list(APPEND _wine_tests
       WineWindow.AutoOverAComPortMappedToTheSimulator
       WineWindow.AutoOverTcpAfterTheLoginWindow)
  set(_window_environment "ZQ_WINDOWS_WINDOW_DRIVER=$<TARGET_FILE:zq_window_driver>" ${ZQ_WINE_QT_ENVIRONMENT})
endif()
# The zip and the installer of scripts/package windows, in fresh prefixes of their own.
set(_package_tests)
if(TARGET zq_window)
  set(_package_tests
      WinePackage.TheUnpackedFolderOpensTheWindowAndRunsTheConsole
      Scope/WineInstaller.InstallsSilentlyAndTheUninstallerRemovesItsFiles/CurrentUser
      Scope/WineInstaller.InstallsSilentlyAndTheUninstallerRemovesItsFiles/AllUsers)
endif()
foreach(_test ${_wine_tests} ${_package_tests})
  add_test(NAME wine.${_test}
           COMMAND sh -c "if [ ! -x \"$0\" ]; then echo \"skipped: $0 is not built (scripts/build plain)\"; exit 77; fi; exec \"$0\" \"$@\""
                   ${_runner} --gtest_filter=${_test})
  set_tests_properties(wine.${_test} PROPERTIES
    LABELS wine-e2e
    SKIP_RETURN_CODE 77
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    ENVIRONMENT "ZQ_WINDOWS_BOOTLOADER=$<TARGET_FILE:zqbootloader>;ZQ_WINE_PREFIX=${PROJECT_BINARY_DIR}/wine-prefix;ZQ_WINE=/usr/lib/wine/wine64;ZQ_WINDOWS_PACKAGE=${PROJECT_SOURCE_DIR}/dist/zqbootloader-${ZQ_FILE_VERSION}-windows-x64")
  if(NOT _test IN_LIST _package_tests)
    set_property(TEST wine.${_test} APPEND PROPERTY ENVIRONMENT ${_window_environment})
  endif()
endforeach()
