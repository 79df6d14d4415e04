# Gives every source file of a target the macro VELTRANO_SOURCE_LOCATION: the file's path from the
# repository root without its extension, with the target platform's separators. traceDebug writes it as
# the location of a log line, so no absolute path of the build machine ever reaches a log.
#   veltrano_trace_locations(<target>) marks the target;
#   veltrano_apply_trace_locations(), called once at the end of the root CMakeLists.txt, gives the macro to
#   every source the marked targets have by then, so that a source added after the mark gets it too.
function(veltrano_trace_locations target)
    get_property(applied GLOBAL PROPERTY VELTRANO_TRACE_LOCATIONS_APPLIED)
    if(applied)
        message(FATAL_ERROR "veltrano_trace_locations(${target}) after veltrano_apply_trace_locations()")
    endif()
    set_property(GLOBAL APPEND PROPERTY VELTRANO_TRACED_TARGETS ${target})
endfunction()

function(veltrano_apply_trace_locations)
    set_property(GLOBAL PROPERTY VELTRANO_TRACE_LOCATIONS_APPLIED TRUE)
    get_property(targets GLOBAL PROPERTY VELTRANO_TRACED_TARGETS)
    foreach(target IN LISTS targets)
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
            set_property(SOURCE "${absolute}" DIRECTORY "${source_dir}" APPEND PROPERTY
                COMPILE_DEFINITIONS "VELTRANO_SOURCE_LOCATION=\"${location}\"")
        endforeach()
    endforeach()
endfunction()
