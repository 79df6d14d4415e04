# The relink kit: the object code of veltrano.exe and of the stand-in service, the script that links them
# against another Qt, and a README that says how the shipped Qt was made (the record that
# scripts/build-qt-windows.sh keeps in the Qt prefix).
set(record ${VELTRANO_QT_PREFIX}/build-record/qt-build.txt)
if(NOT EXISTS ${VELTRANO_QT_PREFIX}/build-record/.complete)
    message(FATAL_ERROR "no record of how Qt was built in \"${VELTRANO_QT_PREFIX}/build-record\": the Qt "
        "prefix must come from scripts/build-qt-windows.sh, which keeps it")
endif()
file(READ ${record} VELTRANO_QT_BUILD_RECORD)
string(STRIP "${VELTRANO_QT_BUILD_RECORD}" VELTRANO_QT_BUILD_RECORD)
# Rebuilt when the record changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${record})

install(TARGETS veltranocore ARCHIVE DESTINATION objects COMPONENT relink)
install(FILES $<TARGET_OBJECTS:veltrano> DESTINATION objects COMPONENT relink)
if(VELTRANO_BUILD_TOOLS)
    install(FILES $<TARGET_OBJECTS:veltrano-agentservice> DESTINATION objects/agentservice COMPONENT relink)
endif()
install(PROGRAMS windows/relink/relink.sh DESTINATION . COMPONENT relink)
configure_file(windows/relink/README.txt.in relink/README.txt @ONLY NEWLINE_STYLE WIN32)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/relink/README.txt DESTINATION . COMPONENT relink)
veltrano_install_licences(relink)
