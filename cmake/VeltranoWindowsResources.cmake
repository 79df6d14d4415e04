# Windows resources: the version information of a program or library, and for a program optionally its
# application manifest (packaging/windows/veltrano.exe.manifest). FileVersion, ProductVersion and the
# manifest's identity are the project's version and the build number (VELTRANO_BUILD_NUMBER), four parts;
# the code page of the program is left as the system's (no activeCodePage).
#   veltrano_windows_resources(<target> DESCRIPTION <text> [MANIFEST])
function(veltrano_windows_resources target)
    cmake_parse_arguments(ARG "MANIFEST" "DESCRIPTION" "" ${ARGN})
    get_target_property(type ${target} TYPE)
    get_target_property(output_name ${target} OUTPUT_NAME)
    if(NOT output_name)
        set(output_name ${target})
    endif()
    if(type STREQUAL "EXECUTABLE")
        set(VELTRANO_RC_FILETYPE VFT_APP)
        set(VELTRANO_RC_FILENAME ${output_name}.exe)
    else()
        set(VELTRANO_RC_FILETYPE VFT_DLL)
        set(VELTRANO_RC_FILENAME ${output_name}.dll)
    endif()
    set(VELTRANO_RC_INTERNAL_NAME ${output_name})
    set(VELTRANO_RC_DESCRIPTION "${ARG_DESCRIPTION}")
    set(VELTRANO_RC_COMPANY "The Veltrano developers")
    # As in packaging/debian/copyright.
    set(VELTRANO_RC_COPYRIGHT "Copyright (C) 2026 ${VELTRANO_RC_COMPANY}")
    # Always four parts: the side-by-side loader refuses a manifest identity with fewer, and the version
    # rules of installers compare all four. The fourth is the build number.
    if(NOT PROJECT_VERSION_TWEAK STREQUAL "")
        message(FATAL_ERROR "The project version has four parts; the fourth is VELTRANO_BUILD_NUMBER")
    endif()
    set(numbers)
    foreach(part IN ITEMS "${PROJECT_VERSION_MAJOR}" "${PROJECT_VERSION_MINOR}" "${PROJECT_VERSION_PATCH}")
        if(part STREQUAL "")
            set(part 0)
        endif()
        list(APPEND numbers ${part})
    endforeach()
    list(APPEND numbers ${VELTRANO_BUILD_NUMBER})
    string(REPLACE ";" "," VELTRANO_RC_VERSION_COMMAS "${numbers}")
    string(REPLACE ";" "." VELTRANO_RC_VERSION_DOTS "${numbers}")

    set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
    set(VELTRANO_RC_MANIFEST_LINE "")
    if(ARG_MANIFEST)
        configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/veltrano.exe.manifest
            ${folder}/${VELTRANO_RC_FILENAME}.manifest @ONLY)
        # 1: the manifest that the loader reads for a program; 24: RT_MANIFEST.
        set(VELTRANO_RC_MANIFEST_LINE "1 24 \"${VELTRANO_RC_FILENAME}.manifest\"")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${folder}/version.rc @ONLY)
    target_sources(${target} PRIVATE ${folder}/version.rc)
    set_property(SOURCE ${folder}/version.rc APPEND PROPERTY OBJECT_DEPENDS
        ${PROJECT_SOURCE_DIR}/packaging/windows/veltrano.exe.manifest)
endfunction()
