# The files whose text names absolute paths: the systemd units and the files below etc/.
# Included by cmake/Packaging.cmake, and run at install time (cmake --install, cpack), when
# the prefix is known: cpack installs to /usr while cmake --install defaults to /usr/local.

# The configuration folder for a prefix, as GNUInstallDirs places it: /etc for the prefixes
# / and /usr, /etc/opt/NAME for /opt/NAME, PREFIX/etc for any other.
function(vantorelle_etc_dir prefix out)
    string(REGEX REPLACE "/+$" "" prefix "${prefix}")
    if(prefix STREQUAL "" OR prefix STREQUAL "/usr")
        set(${out} "/etc" PARENT_SCOPE)
    elseif(prefix MATCHES "^/opt/")
        set(${out} "/etc${prefix}" PARENT_SCOPE)
    else()
        set(${out} "${prefix}/etc" PARENT_SCOPE)
    endif()
endfunction()

# The folder of the system units for a prefix: PREFIX/lib/systemd/system (systemd reads
# /usr/lib/systemd/system and /usr/local/lib/systemd/system; elsewhere, link them into
# /etc/systemd/system).
function(vantorelle_unit_dir prefix out)
    string(REGEX REPLACE "/+$" "" prefix "${prefix}")
    set(${out} "${prefix}/lib/systemd/system" PARENT_SCOPE)
endfunction()

# The rest runs at install time only, with VANTORELLE_INSTALLING set and VANTORELLE_PACKAGING
# (this folder), VANTORELLE_WORK (a folder of the build tree), VANTORELLE_BINDIR,
# VANTORELLE_DOCDIR and VANTORELLE_MANDIR (relative to the prefix, or absolute),
# VANTORELLE_VERSION and VANTORELLE_MAINTAINER given by cmake/Packaging.cmake.
if(NOT VANTORELLE_INSTALLING)
    return()
endif()

function(vantorelle_absolute dir out)
    if(IS_ABSOLUTE "${dir}")
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
        set(${out} "${prefix}/${dir}" PARENT_SCOPE)
    endif()
endfunction()

# A file below etc/ is installed only where none is yet: `cmake --install` never overwrites
# what an administrator changed (the package's files are conffiles, which dpkg keeps).
function(vantorelle_install_config source destination name)
    set(target "$ENV{DESTDIR}${destination}/${name}")
    if(EXISTS "${target}")
        message(STATUS "Keeping: ${target}")
        return()
    endif()
    configure_file("${source}" "${VANTORELLE_WORK}/etc/${name}" COPYONLY)
    file(INSTALL "${VANTORELLE_WORK}/etc/${name}" DESTINATION "${destination}")
endfunction()

vantorelle_etc_dir("${CMAKE_INSTALL_PREFIX}" VANTORELLE_ETCDIR)
vantorelle_unit_dir("${CMAKE_INSTALL_PREFIX}" unitDir)
vantorelle_absolute("${VANTORELLE_BINDIR}" VANTORELLE_BINDIR)
vantorelle_absolute("${VANTORELLE_DOCDIR}" VANTORELLE_DOCDIR)
set(VANTORELLE_SETTINGS "${VANTORELLE_ETCDIR}/vantorelle/vantorellehost_setting.inf")

foreach(unit vantorelle-host.service vantorelle-target.service vantorelle-remote.service)
    configure_file("${VANTORELLE_PACKAGING}/${unit}.in" "${VANTORELLE_WORK}/${unit}" @ONLY)
    file(INSTALL "${VANTORELLE_WORK}/${unit}" DESTINATION "${unitDir}")
endforeach()

vantorelle_install_config("${VANTORELLE_PACKAGING}/vantorellehost_setting.inf"
    "${VANTORELLE_ETCDIR}/vantorelle" vantorellehost_setting.inf)
vantorelle_install_config("${VANTORELLE_PACKAGING}/vantorelle-target.default"
    "${VANTORELLE_ETCDIR}/default" vantorelle-target)
vantorelle_install_config("${VANTORELLE_PACKAGING}/vantorelle-remote.default"
    "${VANTORELLE_ETCDIR}/default" vantorelle-remote)
vantorelle_install_config("${VANTORELLE_PACKAGING}/rsyslog-vantorelle.conf"
    "${VANTORELLE_ETCDIR}/rsyslog.d" 30-vantorelle.conf)

# The manual pages with the version filled in, and the changelog, compressed as Debian
# wants them: gzip -9n keeps no file name or time stamp, so the same text makes the same
# bytes.
function(vantorelle_install_gzip source destination)
    get_filename_component(name "${source}" NAME)
    configure_file("${source}" "${VANTORELLE_WORK}/gz/${name}" @ONLY)
    execute_process(COMMAND gzip -9n -f "${VANTORELLE_WORK}/gz/${name}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip of ${name} failed")
    endif()
    file(INSTALL "${VANTORELLE_WORK}/gz/${name}.gz" DESTINATION "${destination}"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

vantorelle_absolute("${VANTORELLE_MANDIR}" VANTORELLE_MANDIR)
foreach(page VantorelleController.1 VantorelleTarget.1 VantorelleRemote.1 VantorelleHost.8
             vantorellehost_setting.inf.5)
    string(REGEX MATCH "[0-9]$" section "${page}")
    vantorelle_install_gzip("${VANTORELLE_PACKAGING}/man/${page}"
                            "${VANTORELLE_MANDIR}/man${section}")
endforeach()
vantorelle_install_gzip("${VANTORELLE_PACKAGING}/debian/changelog" "${VANTORELLE_DOCDIR}")
configure_file("${VANTORELLE_PACKAGING}/debian/copyright" "${VANTORELLE_WORK}/copyright" @ONLY)
file(INSTALL "${VANTORELLE_WORK}/copyright" DESTINATION "${VANTORELLE_DOCDIR}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
