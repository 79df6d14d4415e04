# CPack: one package per component. `cpack -G DEB` on Linux gives veltrano_<version>_<arch>.deb and
# veltrano-integration-kit_<version>_<arch>.deb, their dependencies found by dpkg-shlibdeps;
# `cpack -G ZIP` on Windows gives veltrano-<version>-win64.zip and veltrano-integration-kit-<version>-win64.zip,
# each with its files at the top (a component archive has no folder of its own).
set(VELTRANO_PACKAGE_MAINTAINER "Veltrano developers <maintainers@users.noreply.c-seed-15e0c69d.example>"
    CACHE STRING "Maintainer named in the Debian packages")

set(CPACK_PACKAGE_NAME veltrano)
set(CPACK_PACKAGE_VENDOR "The Veltrano developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL bridge)
if(VELTRANO_BUILD_TOOLS)
    list(APPEND CPACK_COMPONENTS_ALL kit)
endif()

if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(system win64)
    else()
        set(system win32)
    endif()
    set(CPACK_GENERATOR ZIP)
    set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
    set(CPACK_ARCHIVE_BRIDGE_FILE_NAME veltrano-${PROJECT_VERSION}-${system})
    set(CPACK_ARCHIVE_KIT_FILE_NAME veltrano-integration-kit-${PROJECT_VERSION}-${system})
    list(APPEND CPACK_COMPONENTS_ALL relink)
    set(CPACK_ARCHIVE_RELINK_FILE_NAME veltrano-relink-kit-${PROJECT_VERSION}-${system})
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELTRANO_PACKAGE_MAINTAINER})
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

    # The first line of a description is the package's synopsis.
    set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME veltrano)
    set(CPACK_DEBIAN_BRIDGE_PACKAGE_SECTION admin)
    set(CPACK_DEBIAN_BRIDGE_DESCRIPTION [[
bridge between an endpoint agent's service and its antivirus SDK
Veltrano is a console process that connects to the local socket
bitdefender_ipc of an endpoint-management agent's service, runs the JSON
commands it receives against the antivirus SDK library epsdk.dll, which it
loads at run time, and sends back the results and the SDK's notifications.
It writes a log file for every run.
.
On Linux two INI files in /etc/veltrano/registry stand in for the Windows
registry, where the SDK's folder is looked up.]])

    set(CPACK_DEBIAN_KIT_PACKAGE_NAME veltrano-integration-kit)
    set(CPACK_DEBIAN_KIT_PACKAGE_SECTION devel)
    set(CPACK_DEBIAN_KIT_PACKAGE_ENHANCES veltrano)
    set(CPACK_DEBIAN_KIT_DESCRIPTION "\
stand-in agent service and antivirus SDK for running Veltrano
The integration kit of Veltrano, for running and testing it without the
agent and without the vendor's SDK:
.
 * veltrano-agentservice, a local server on bitdefender_ipc that prints
   every text it receives and sends the commands it is given
 * a stand-in SDK, epsdk.dll in ${CPACK_PACKAGING_INSTALL_PREFIX}/${VELTRANO_INSTALL_SDKDIR},
   with a small JSON command language and a simulated scanner
.
Point the registry stand-in's InstallLocation at that folder to load it.")
endif()

include(CPack)
