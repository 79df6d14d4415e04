# The licence texts that the Windows zips carry, and THIRD-PARTY.txt naming each part with its version.
# veltrano.exe and the stand-in service link Qt in statically (with its zlib, PCRE2, double-conversion and
# TinyCBOR), and every program and the stand-in SDK the mingw-w64 runtime, winpthreads and GCC's runtime
# libraries. Qt's texts come from the source that build-qt-windows.sh built (<Qt prefix>/licences); the
# toolchain's from its Debian packages on the build machine.
set(licences ${CMAKE_CURRENT_BINARY_DIR}/licences)
file(REMOVE_RECURSE ${licences})

set(qt_licences ${VELTRANO_QT_PREFIX}/licences)
if(NOT VELTRANO_QT_PREFIX OR NOT EXISTS ${qt_licences}/.complete)
    message(FATAL_ERROR "no Qt licence texts in \"${qt_licences}\": the Qt prefix must come from "
        "scripts/build-qt-windows.sh, which keeps them")
endif()
file(READ ${qt_licences}/.complete VELTRANO_QT_SOURCE_VERSION)
string(STRIP "${VELTRANO_QT_SOURCE_VERSION}" VELTRANO_QT_SOURCE_VERSION)
file(COPY ${qt_licences}/ DESTINATION ${licences} PATTERN .complete EXCLUDE)

# "<name> <version>, <licence>" of a part's Qt attribution (the first entry where it lists several).
function(veltrano_attribution part variable)
    file(READ ${qt_licences}/${part}/qt_attribution.json json)
    string(JSON kind TYPE "${json}")
    if(kind STREQUAL "ARRAY")
        string(JSON json GET "${json}" 0)
    endif()
    string(JSON name GET "${json}" Name)
    string(JSON version GET "${json}" Version)
    string(JSON licence GET "${json}" License)
    set(${variable} "${name} ${version}, ${licence}" PARENT_SCOPE)
endfunction()
veltrano_attribution(zlib VELTRANO_ZLIB)
veltrano_attribution(pcre2 VELTRANO_PCRE2)
veltrano_attribution(double-conversion VELTRANO_DOUBLECONVERSION)
veltrano_attribution(tinycbor VELTRANO_TINYCBOR)

# The toolchain's Debian packages: their copyright files, and the versions.
find_program(VELTRANO_DPKG_QUERY dpkg-query)
function(veltrano_debian_version package variable)
    set(version unknown)
    if(VELTRANO_DPKG_QUERY)
        execute_process(COMMAND ${VELTRANO_DPKG_QUERY} -W -f=\${Version} ${package}
            OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_QUIET)
        if(NOT rc EQUAL 0)
            set(version unknown)
        endif()
    endif()
    set(${variable} ${version} PARENT_SCOPE)
endfunction()
veltrano_debian_version(mingw-w64-x86-64-dev VELTRANO_MINGW_VERSION)
veltrano_debian_version(gcc-mingw-w64-x86-64-posix-runtime VELTRANO_GCC_PACKAGE_VERSION)

set(mingw_copyright /usr/share/doc/mingw-w64-x86-64-dev/copyright)
set(gcc_copyright /usr/share/doc/gcc-mingw-w64-base/copyright)
set(gpl3 /usr/share/common-licenses/GPL-3)
foreach(file ${mingw_copyright} ${gcc_copyright} ${gpl3})
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "${file} is missing: the Windows zips need the toolchain's licences "
            "(Debian packages mingw-w64-x86-64-dev, gcc-mingw-w64-base, base-files)")
    endif()
endforeach()
file(COPY ${mingw_copyright} DESTINATION ${licences}/mingw-w64)
file(COPY ${gcc_copyright} ${gpl3} DESTINATION ${licences}/gcc)
# The exception on its own, as GCC ships it in COPYING.RUNTIME.
file(READ ${gcc_copyright} text)
string(FIND "${text}" "GCC RUNTIME LIBRARY EXCEPTION" start)
string(FIND "${text}" "requirements of the license of GCC." end)
if(start LESS 0 OR end LESS start)
    message(FATAL_ERROR "${gcc_copyright} holds no GCC Runtime Library Exception")
endif()
math(EXPR length "${end} - ${start} + 35")
string(SUBSTRING "${text}" ${start} ${length} exception)
file(WRITE ${licences}/gcc/GCC-RUNTIME-LIBRARY-EXCEPTION "${exception}\n")

configure_file(windows/THIRD-PARTY.txt.in THIRD-PARTY.txt @ONLY NEWLINE_STYLE WIN32)

# veltrano_install_licences(<component>): the texts and the notice into that component's zip.
function(veltrano_install_licences component)
    install(DIRECTORY ${licences}/ DESTINATION licences COMPONENT ${component})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY.txt DESTINATION . COMPONENT ${component})
endfunction()
