# Included by the Linux build's tests: cross-compiles windows/ with mingw-w64 (warnings as errors) into
# <build>/windows at build time, and registers tst_windowslayer_wine, which runs the Windows layer test
# program there under Wine with a private prefix (<build>/windows/wineprefix). The test is reported as
# skipped, with the reason, where the cross compiler is missing or Wine cannot start.
if(WIN32)
    return()
endif()

find_program(VELTRANO_MINGW_CXX x86_64-w64-mingw32-g++-posix)
set(VELTRANO_WINDOWS_BINARY_DIR "${PROJECT_BINARY_DIR}/windows")

if(VELTRANO_MINGW_CXX)
    include(ExternalProject)
    ExternalProject_Add(veltrano_windows
        SOURCE_DIR "${PROJECT_SOURCE_DIR}/windows"
        BINARY_DIR "${VELTRANO_WINDOWS_BINARY_DIR}"
        CMAKE_ARGS
            "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake"
            -DCMAKE_BUILD_TYPE=Release
        INSTALL_COMMAND ""
        # The sub-build decides itself what is out of date.
        BUILD_ALWAYS ON)
    add_test(NAME tst_windowslayer_wine
        COMMAND sh "${PROJECT_SOURCE_DIR}/scripts/run-under-wine.sh" "${VELTRANO_WINDOWS_BINARY_DIR}/wineprefix"
            "${VELTRANO_WINDOWS_BINARY_DIR}/tst_windowslayer.exe")
else()
    add_test(NAME tst_windowslayer_wine
        COMMAND sh -c "echo 'SKIPPED: x86_64-w64-mingw32-g++-posix not found (Debian package g++-mingw-w64-x86-64-posix): the Windows layer is not built'; exit 77")
endif()
# The first start of Wine creates its prefix, which takes a while on a small machine.
set_tests_properties(tst_windowslayer_wine PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
