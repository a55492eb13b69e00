# What `cmake --install` puts where, and the Debian package that `cpack -G DEB` makes of it:
#   PREFIX/bin                       VantorelleHost, VantorelleController, VantorelleTarget
#   PREFIX/lib/systemd/system        vantorelle-host.service, vantorelle-target.service
#   ETC/vantorelle                   vantorellehost_setting.inf (the host service reads it)
#   ETC/default/vantorelle-target    the target service's options
#   ETC/rsyslog.d/30-vantorelle.conf the log lines into /var/log/vantorelle.log
#   PREFIX/share/vantorelle          the commented settings example and the rsyslog snippet
#   PREFIX/share/doc/vantorelle      README.md, copyright, changelog.gz
#   PREFIX/share/man/man{1,5,8}      the manual pages, compressed
#   PREFIX/share/bash-completion/completions  completion of the controller and the target
#   PREFIX/share/lintian/overrides   the lintian tags waived, each with its reason
# ETC is /etc for the prefix /usr (the package), PREFIX/etc otherwise (see
# packaging/InstallConfig.cmake). Installing takes the programs as built: build first.
include(GNUInstallDirs)
include(${PROJECT_SOURCE_DIR}/packaging/InstallConfig.cmake)

set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(VANTORELLE_VERSION ${PROJECT_VERSION})
# The package's maintainer, also named by its changelog and copyright file. The address is a
# placeholder (.invalid) until the project has a real one: pass it with
# -DVANTORELLE_MAINTAINER="Name <address>".
set(VANTORELLE_MAINTAINER "Vantorelle developers <packaging@vantorelle.invalid>"
    CACHE STRING "Maintainer of the Debian package")
set(VANTORELLE_DATADIR ${CMAKE_INSTALL_DATADIR}/vantorelle)
set(VANTORELLE_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/vantorelle)

install(TARGETS VantorelleHost VantorelleController VantorelleTarget
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
        ${PROJECT_SOURCE_DIR}/packaging/vantorellehost_setting.inf
        ${PROJECT_SOURCE_DIR}/packaging/rsyslog-vantorelle.conf
        DESTINATION ${VANTORELLE_DATADIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${VANTORELLE_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vantorelle)
# Where bash-completion loads a command's completion from when it is first completed.
install(FILES
        ${PROJECT_SOURCE_DIR}/packaging/completion/VantorelleController
        ${PROJECT_SOURCE_DIR}/packaging/completion/VantorelleTarget
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(CODE "
    set(VANTORELLE_INSTALLING ON)
    set(VANTORELLE_PACKAGING \"${PROJECT_SOURCE_DIR}/packaging\")
    set(VANTORELLE_WORK \"${PROJECT_BINARY_DIR}/packaging\")
    set(VANTORELLE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(VANTORELLE_DOCDIR \"${VANTORELLE_DOCDIR}\")
    set(VANTORELLE_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
    set(VANTORELLE_VERSION \"${VANTORELLE_VERSION}\")
    set(VANTORELLE_MAINTAINER \"${VANTORELLE_MAINTAINER}\")
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/packaging/InstallConfig.cmake)

# ---- Debian package ----
set(CPACK_PACKAGE_NAME vantorelle)
set(CPACK_PACKAGE_VERSION ${VANTORELLE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bit-perfect audio from memory to network audio targets")
# Lines of the extended description stay within 80 columns (lintian).
set(CPACK_PACKAGE_DESCRIPTION
    "VantorelleHost keeps uploaded audio in memory and streams it, on a fixed
transfer cycle, to network audio targets on an IPv6 LAN. VantorelleController
finds hosts, uploads WAVE, AIFF, FLAC, DSF, DFF, ALAC, WavPack, TTA, APE, MP3,
AAC, Vorbis and Opus files and drives playback.
VantorelleTarget is a network audio target that plays to ALSA or writes each
stream to a file. Both daemons come with systemd units that run them
unprivileged with real-time scheduling.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # vantorelle_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VANTORELLE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The rsyslog snippet is what makes the log lines readable as a file.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS rsyslog)
# Depends as dpkg-shlibdeps reads it from the programs (libFLAC++, FFmpeg, libwavpack, ALSA, the C++ runtime and,
# in a sanitizer build, the sanitizer runtimes); without dpkg-dev, the Debian 12 names.
find_program(VANTORELLE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VANTORELLE_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libflac++10, libflac12, libavformat59, libavcodec59,
        libavutil57, libwavpack1, libasound2, libstdc++6, libc6")
endif()

# Maintainer scripts and the conffiles list, with the configuration folder of the package's
# prefix.
if(NOT DEFINED CPACK_PACKAGING_INSTALL_PREFIX)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
vantorelle_etc_dir("${CPACK_PACKAGING_INSTALL_PREFIX}" VANTORELLE_PACKAGE_ETCDIR)
set(VANTORELLE_DEBIAN ${PROJECT_BINARY_DIR}/packaging/debian)
file(WRITE ${VANTORELLE_DEBIAN}/conffiles
    "${VANTORELLE_PACKAGE_ETCDIR}/vantorelle/vantorellehost_setting.inf\n"
    "${VANTORELLE_PACKAGE_ETCDIR}/default/vantorelle-target\n"
    "${VANTORELLE_PACKAGE_ETCDIR}/default/vantorelle-remote\n"
    "${VANTORELLE_PACKAGE_ETCDIR}/rsyslog.d/30-vantorelle.conf\n")
foreach(script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}
                   ${VANTORELLE_DEBIAN}/${script} COPYONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VANTORELLE_DEBIAN}/conffiles
    ${VANTORELLE_DEBIAN}/postinst
    ${VANTORELLE_DEBIAN}/prerm
    ${VANTORELLE_DEBIAN}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug symbols do not belong in the package (lintian: unstripped-binary-or-object).
set(CPACK_STRIP_FILES ON)

include(CPack)
