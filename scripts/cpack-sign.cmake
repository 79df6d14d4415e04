# A CPack pre-build script: signs every Windows program and library that CPack has staged, before it is
# packed, with scripts/sign-windows.sh and the certificate in CPACK_VELTRANO_SIGN_CERT (its password and an
# optional timestamp server come from the environment: VELTRANO_SIGN_PASSWORD, VELTRANO_SIGN_TIMESTAMP_URL).
# scripts/package.sh hands it to cpack when VELTRANO_SIGN_CERT is set.
if(NOT CPACK_VELTRANO_SIGN_CERT)
    message(FATAL_ERROR "cpack-sign.cmake: CPACK_VELTRANO_SIGN_CERT names no certificate")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false
    "${CPACK_TEMPORARY_DIRECTORY}/*.exe" "${CPACK_TEMPORARY_DIRECTORY}/*.dll")
if(NOT files)
    message(FATAL_ERROR "cpack-sign.cmake: no .exe or .dll staged in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
execute_process(
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/sign-windows.sh" "${CPACK_VELTRANO_SIGN_CERT}" ${files}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cpack-sign.cmake: signing the staged files failed")
endif()
