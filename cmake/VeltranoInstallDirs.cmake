# Where an installation puts its files, relative to the prefix. Two components: "bridge", the program,
# and "kit", the integration kit (the stand-in agent service and the stand-in SDK).
# On Windows the prefix is the folder unpacked from a zip, so everything sits at its top; elsewhere the
# layout is the GNU one, with the stand-in SDK in a private folder of its own, as its file name is the
# Windows one and no other program should link it.
if(WIN32)
    set(VELTRANO_INSTALL_BINDIR .)
    set(VELTRANO_INSTALL_SDKDIR epsdk)
    set(VELTRANO_INSTALL_BRIDGE_DOCDIR .)
    set(VELTRANO_INSTALL_KIT_DOCDIR .)
else()
    include(GNUInstallDirs)
    set(VELTRANO_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
    set(VELTRANO_INSTALL_SDKDIR ${CMAKE_INSTALL_LIBDIR}/veltrano/epsdk)
    # Named after the Debian packages, which need their copyright file there.
    set(VELTRANO_INSTALL_BRIDGE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltrano)
    set(VELTRANO_INSTALL_KIT_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltrano-integration-kit)
endif()

# Folders an installation creates are readable by everyone whatever the umask, as packages want them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
