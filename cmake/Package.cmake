# The Debian package (`make package`, CPack): the same install rules with
# the programs stripped, plus maintainer scripts that enable and start the
# service on installation, restart it on an upgrade, stop and disable it on
# removal, and delete the profiles, settings and logs only on purge. The
# actor files are conffiles, so an upgrade keeps an administrator's changes.
# The daemon's settings file brenlod.conf is not: the daemon rewrites it
# itself, and dpkg would ask about it on every upgrade that changes it. The
# package ships its defaults (Resources/brenlod.conf.defaults) and the
# postinst makes brenlod.conf from them when it is missing; a key missing
# from it takes its default. Only the package carries its papers: the
# changelog and copyright in /usr/share/doc/<package>/, and the lintian tags
# it accepts (packaging/debian/lintian-overrides).
set(KVX_CONTENTS "${KVX_INSTALL_ROOT}")
set(kvx_control_dir ${CMAKE_BINARY_DIR}/install/debian)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script} ${kvx_control_dir}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
file(CONFIGURE OUTPUT ${kvx_control_dir}/conffiles
     CONTENT "${KVX_INSTALL_ROOT}Resources/brenlod.json
${KVX_INSTALL_ROOT}Resources/harbix.json
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KVX_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvane Networks")
set(CPACK_PACKAGE_CONTACT "Korvane Networks <support@korvanenetworks.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvane Networks HIP workstation service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The workstation side of a HIP overlay network, in the installation folder
${KVX_INSTALL_ROOT}: the control daemon brenlod (a systemd service), the
command-line client harbix, the token issuer kvx-authgrant, the menu-bar
application KorvaneNetworksHIP of the user at the console, its privileged
tool vornix, and kvx-hipd, a stand-in for the HIP daemon that joins no
overlay.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the libraries: pkexec runs kvx-authgrant for the application and
# asks for rights in the uninstall script; the support bundle lists the
# network with ip; the application needs the Qt Wayland platform plugin on a
# Wayland desktop (a plugin, which the library scan cannot see).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, iproute2, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${kvx_control_dir}/postinst ${kvx_control_dir}/prerm ${kvx_control_dir}/postrm
    ${kvx_control_dir}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The install rules name absolute folders (/opt, the unit and polkit
# folders): the package is laid out under DESTDIR, and the prefix (which
# CPack makes a folder of) is one the package has anyway.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/opt")

# The package's papers, written into the package's tree by CPack alone.
set(kvx_doc_dir ${CMAKE_BINARY_DIR}/install/doc)
string(REGEX REPLACE "^/" "" KVX_CONTENTS_IN_PACKAGE "${KVX_INSTALL_ROOT}")
string(REGEX REPLACE "^/" "" KVX_UNIT_IN_PACKAGE "${KVX_UNIT_DIR}${KVX_UNIT_NAME}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides ${kvx_doc_dir}/lintian-overrides @ONLY)
# The changelog's one entry, for the version built, and the copyright notice
# bear the date of the build (SOURCE_DATE_EPOCH sets it).
string(TIMESTAMP kvx_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP KVX_COPYRIGHT_YEAR "%Y" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${kvx_doc_dir}/copyright @ONLY)
file(CONFIGURE OUTPUT ${kvx_doc_dir}/changelog @ONLY CONTENT
     "@KVX_PACKAGE_NAME@ (@PROJECT_VERSION@) stable; urgency=medium

  * Korvane Networks HIP workstation service @PROJECT_VERSION@.

 -- @CPACK_PACKAGE_CONTACT@  @kvx_changelog_date@
")
file(CONFIGURE OUTPUT ${kvx_doc_dir}/package-papers.cmake @ONLY CONTENT [==[
# Run by CPack (CPACK_INSTALL_SCRIPTS) into the package's tree at DESTDIR.
set(tree "$ENV{DESTDIR}")
set(doc "usr/share/doc/@KVX_PACKAGE_NAME@")
set(overrides "usr/share/lintian/overrides")
foreach(folder usr usr/share usr/share/doc "${doc}" usr/share/lintian "${overrides}")
  file(MAKE_DIRECTORY "${tree}/${folder}")
  file(CHMOD "${tree}/${folder}" DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
execute_process(COMMAND gzip -9nc "@kvx_doc_dir@/changelog" OUTPUT_FILE "${tree}/${doc}/changelog.gz"
                RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "could not compress the changelog")
endif()
file(COPY_FILE "@kvx_doc_dir@/copyright" "${tree}/${doc}/copyright")
file(COPY_FILE "@kvx_doc_dir@/lintian-overrides" "${tree}/${overrides}/@KVX_PACKAGE_NAME@")
foreach(file "${doc}/changelog.gz" "${doc}/copyright" "${overrides}/@KVX_PACKAGE_NAME@")
  file(CHMOD "${tree}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
]==])

set(CPACK_INSTALL_SCRIPTS ${kvx_doc_dir}/package-papers.cmake)

# The install rules make brenlod.conf where it is missing, as in the
# package's tree: the package leaves it to the postinst.
file(CONFIGURE OUTPUT ${kvx_doc_dir}/package-settings.cmake @ONLY CONTENT [==[
# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the installed tree.
set(made "${CPACK_TEMPORARY_INSTALL_DIRECTORY}@KVX_INSTALL_ROOT@Resources/brenlod.conf")
if(NOT EXISTS "${made}.defaults" OR NOT EXISTS "${made}")
  message(FATAL_ERROR "no ${made} and its defaults in the package's tree")
endif()
file(REMOVE "${made}")
]==])
set(CPACK_PRE_BUILD_SCRIPTS ${kvx_doc_dir}/package-settings.cmake)
include(CPack)
