# The Debian package (`make package`, CPack): the same install rules, plus
# maintainer scripts that enable and start the service on installation,
# restart it on an upgrade, stop and disable it on removal, and delete the
# profiles, settings and logs only on purge. The actor files and the
# settings are conffiles, so an upgrade keeps an administrator's changes.
set(KVX_CONTENTS "${KVX_INSTALL_ROOT}")
set(kvx_control_dir ${CMAKE_BINARY_DIR}/install/debian)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script} ${kvx_control_dir}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
file(CONFIGURE OUTPUT ${kvx_control_dir}/conffiles
     CONTENT "${KVX_INSTALL_ROOT}Resources/brenlod.conf
${KVX_INSTALL_ROOT}Resources/brenlod.json
${KVX_INSTALL_ROOT}Resources/harbix.json
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KVX_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvane Networks")
set(CPACK_PACKAGE_CONTACT "Korvane Networks <support@korvanenetworks.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvane Networks HIP workstation service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The workstation side of a HIP overlay network: the control daemon brenlod
(a systemd service), the command-line client harbix, the token issuer
kvx-authgrant and the installation folder ${KVX_INSTALL_ROOT}.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec | policykit-1, init-system-helpers")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${kvx_control_dir}/postinst ${kvx_control_dir}/prerm ${kvx_control_dir}/postrm
    ${kvx_control_dir}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The install rules name absolute folders (/opt, the unit and polkit
# folders): the package is laid out under DESTDIR, and the prefix (which
# CPack makes a folder of) is one the package has anyway.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/opt")
include(CPack)
