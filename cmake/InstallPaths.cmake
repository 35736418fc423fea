# Where an installation puts things outside its installation folder, and the
# package's name. Read by the build (which turns each into a cache variable)
# and by stage.cmake in script mode (which fills in what its caller left
# out), so that the defaults live here only.
macro(kvx_install_default var value)
  if(NOT DEFINED ${var})
    set(${var} "${value}")
  endif()
endmacro()

kvx_install_default(KVX_UNIT_DIR "/lib/systemd/system/")
kvx_install_default(KVX_UNIT_NAME "brenlod.service")
kvx_install_default(KVX_POLKIT_DIR "/usr/share/polkit-1/actions/")
kvx_install_default(KVX_POLICY_NAME "com.korvanenetworks.pellux.general.policy")
kvx_install_default(KVX_DESKTOP_DIR "/usr/share/applications/")
kvx_install_default(KVX_PACKAGE_NAME "korvanenetworks-hip")
kvx_install_default(KVX_RUN_DIR_PATH "/run/kvx-hip/")

# The desktop entries of the tree ("*.desktop" in a resources folder, shipped
# in Resources/ like every resource): their paths, into var. The install
# rules also put them in KVX_DESKTOP_DIR, under the same names, and the
# uninstall script removes them there by those names. Further arguments
# (CONFIGURE_DEPENDS) go to file(GLOB).
macro(kvx_desktop_entries var source_dir)
  file(GLOB ${var} ${ARGN} "${source_dir}/src/*/resources/*.desktop" "${source_dir}/src/*/*/resources/*.desktop")
endmacro()
