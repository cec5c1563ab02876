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
    WineNetwork.UpdatesAnOrvelOnTheSimulatedUsbBus)
foreach(_test ${_wine_tests})
  add_test(NAME wine.${_test}
           COMMAND sh -c "if [ ! -x \"$0\" ]; then echo \"skipped: $0 is not built (scripts/build plain)\"; exit 77; fi; exec \"$0\" \"$@\""
                   ${_runner} --gtest_filter=${_test})
  set_tests_properties(wine.${_test} PROPERTIES
    LABELS wine-e2e
    SKIP_RETURN_CODE 77
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    ENVIRONMENT "ZQ_WINDOWS_BOOTLOADER=$<TARGET_FILE:zqbootloader>;ZQ_WINE_PREFIX=${PROJECT_BINARY_DIR}/wine-prefix;ZQ_WINE=/usr/lib/wine/wine64")
endforeach()
