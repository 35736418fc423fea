# Install rules and the stage target. Both lay out the installation folder
# with src/brenlod/stage.cmake (the one description of the tree); the
# install rules add what lives outside it: the systemd unit, the polkit
# actions (installable-utils/) and the application's desktop entries.
#
#   cmake --install <build dir>             # honours DESTDIR
#   cmake --build <build dir> --target stage
#
# The programs are the targets named in KVX_TREE_CANDIDATES that the build
# makes; the rules are defined once the whole tree is read, so that targets
# of every folder are found.

set(KVX_TREE_CANDIDATES brenlod harbix kvx-hipd kvx-authgrant vornix KorvaneNetworksHIP
    CACHE INTERNAL "programs laid out in MacOS/ when the build makes them")

# Folders that the install rules create on their way (DESTDIR/lib/..., a
# fresh /opt) get the same mode as the tree's own folders.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(KVX_STAGE_DIR "${CMAKE_SOURCE_DIR}/build/stage/Contents/"
    CACHE PATH "installation folder that the stage target fills, with a trailing slash")

# ---- The systemd unit, configured for the installation folder.
set(KVX_CONTENTS "${KVX_INSTALL_ROOT}")
string(REGEX REPLACE "^/run/|/$" "" KVX_RUNTIME_DIRECTORY "${KVX_RUN_DIR_PATH}")
configure_file(${CMAKE_SOURCE_DIR}/src/brenlod/brenlod.service
               ${CMAKE_BINARY_DIR}/install/${KVX_UNIT_NAME} @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/${KVX_UNIT_NAME} DESTINATION "${KVX_UNIT_DIR}"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# ---- Desktop entries shipped as resources also go where the desktop looks
# for them.
kvx_desktop_entries(KVX_DESKTOP_FILES "${CMAKE_SOURCE_DIR}" CONFIGURE_DEPENDS)
foreach(desktop ${KVX_DESKTOP_FILES})
  get_filename_component(name ${desktop} NAME)
  configure_file(${desktop} ${CMAKE_BINARY_DIR}/install/desktop/${name} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/desktop/${name} DESTINATION "${KVX_DESKTOP_DIR}"
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# The programs of KVX_TREE_CANDIDATES that the build makes (so far): their
# targets into targets_var, "name=<path>," for each into paths_var (the form
# stage.cmake takes).
function(kvx_tree_programs targets_var paths_var)
  set(targets "")
  set(paths "")
  foreach(prog ${KVX_TREE_CANDIDATES})
    if(TARGET ${prog})
      list(APPEND targets ${prog})
      string(APPEND paths "${prog}=$<TARGET_FILE:${prog}>,")
    endif()
  endforeach()
  set(${targets_var} "${targets}" PARENT_SCOPE)
  set(${paths_var} "${paths}" PARENT_SCOPE)
endfunction()

# What the tree takes beyond the programs: the build's drawn status images
# (their target into targets_var) as one more stage.cmake argument (into
# args_var, after KVX_TREE_ARGS).
function(kvx_tree_args targets_var args_var)
  set(targets "")
  set(args ${KVX_TREE_ARGS})
  if(TARGET status-images)
    list(APPEND targets status-images)
    list(APPEND args "-DKVX_STAGE_IMAGES=${KVX_STATUS_IMAGES_DIR}")
  endif()
  set(${targets_var} "${targets}" PARENT_SCOPE)
  set(${args_var} "${args}" PARENT_SCOPE)
endfunction()

function(kvx_define_install_tree)
  kvx_tree_programs(targets programs)
  kvx_tree_args(more_targets tree_args)
  list(APPEND targets ${more_targets})

  add_custom_target(stage
    COMMAND ${CMAKE_COMMAND} ${tree_args} "-DKVX_STAGE_DIR=${KVX_STAGE_DIR}"
            "-DKVX_STAGE_PROGRAMS=${programs}" -P ${CMAKE_SOURCE_DIR}/src/brenlod/stage.cmake
    COMMENT "Staging the installation folder at ${KVX_STAGE_DIR}"
    VERBATIM)
  if(targets)
    add_dependencies(stage ${targets})
  endif()

  # The same tree, written under DESTDIR and naming the installation folder.
  set(settings "")
  foreach(arg ${tree_args})
    string(REGEX REPLACE "^-D([^=]*)=(.*)$" "set(\\1 [==[\\2]==])\n" line "${arg}")
    string(APPEND settings "${line}")
  endforeach()
  install(CODE "${settings}
set(KVX_STAGE_DIR \"\$ENV{DESTDIR}${KVX_INSTALL_ROOT}\")
set(KVX_STAGE_CONTENTS [==[${KVX_INSTALL_ROOT}]==])
set(KVX_STAGE_PROGRAMS [==[${programs}]==])
set(KVX_STAGE_MANIFEST ON)
set(KVX_STAGE_STRIP [==[${CMAKE_STRIP}]==])
message(STATUS \"Installing: \${KVX_STAGE_DIR} (the installation folder)\")
include([==[${CMAKE_SOURCE_DIR}/src/brenlod/stage.cmake]==])
")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kvx_define_install_tree)
