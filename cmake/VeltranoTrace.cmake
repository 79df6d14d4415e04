# Gives every source file of a target the macro VELTRANO_SOURCE_LOCATION: the file's path from the
# repository root without its extension, with the target platform's separators. traceDebug writes it as
# the location of a log line, so no absolute path of the build machine ever reaches a log.
function(veltrano_trace_locations target)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
        if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
            continue()
        endif()
        get_filename_component(absolute "${source}" ABSOLUTE BASE_DIR "${source_dir}")
        file(RELATIVE_PATH location "${PROJECT_SOURCE_DIR}" "${absolute}")
        string(REGEX REPLACE "\\.[^./]*$" "" location "${location}")
        if(WIN32)
            string(REPLACE "/" "\\\\" location "${location}")
        endif()
        set_property(SOURCE "${source}" DIRECTORY "${source_dir}" APPEND PROPERTY
            COMPILE_DEFINITIONS "VELTRANO_SOURCE_LOCATION=\"${location}\"")
    endforeach()
endfunction()
