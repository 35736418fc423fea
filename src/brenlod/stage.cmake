# The one description of the installation folder, used by `make stage`, by
# the tests and by the install rules alike, so that a staged and an
# installed tree cannot differ: the programs in MacOS/, the shipped resources
# in Resources/ (with @KVX_CONTENTS@ and the system paths below replaced, so
# a staged copy points into itself) and the menu-bar application's status
# images in Resources/images/, the profile factory template in
# Profiles/.factory/, and an empty Logs/. Nothing is writable by group or
# others, folders included: the daemon refuses configuration and program
# files that a user other than root could change (written by root, the tree
# is root's).
#
#   cmake -DKVX_STAGE_DIR=<folder>/ -DKVX_SOURCE_DIR=<source tree>
#         -DKVX_STAGE_PROGRAMS=[name=]path,[name=]path,...
#         [-DKVX_STAGE_IMAGES=<folder of PNG files>] -P stage.cmake
#
# Optional: KVX_STAGE_CONTENTS, the folder the files name when it differs
# from where they are written (an install into DESTDIR); KVX_STAGE_MANIFEST,
# when set, adds every file written to the install manifest (the install
# rules include this file); KVX_STAGE_STRIP, the strip program, with which
# the programs are stripped when CMAKE_INSTALL_DO_STRIP is set (`cmake
# --install --strip`, the package); KVX_UNIT_DIR and the other names of
# cmake/InstallPaths.cmake, for the scripts that name them.
#
# Every folder named "resources" directly under src/*/ or src/*/*/ is
# shipped: its files go to Resources/ (scripts, which begin with "#!", 0755;
# the rest, a shell library that scripts source among them, 0644), its
# subfolder "factory" is the factory template; other subfolders are not
# shipped. The daemon's settings file brenlod.conf goes to Resources/ as
# brenlod.conf.defaults, and is copied to brenlod.conf only when that is
# missing: a tree staged or installed again keeps its settings.
cmake_minimum_required(VERSION 3.25)

block(SCOPE_FOR VARIABLES POLICIES PROPAGATE CMAKE_INSTALL_MANIFEST_FILES)

if(NOT KVX_STAGE_DIR OR NOT KVX_SOURCE_DIR)
  message(FATAL_ERROR "stage.cmake needs KVX_STAGE_DIR and KVX_SOURCE_DIR")
endif()
include("${KVX_SOURCE_DIR}/cmake/InstallPaths.cmake")

set(dest "${KVX_STAGE_DIR}")
if(NOT dest MATCHES "/$")
  string(APPEND dest "/")
endif()
if(KVX_STAGE_CONTENTS)
  set(KVX_CONTENTS "${KVX_STAGE_CONTENTS}")
else()
  set(KVX_CONTENTS "${dest}")
endif()
if(NOT KVX_CONTENTS MATCHES "/$")
  string(APPEND KVX_CONTENTS "/")
endif()

set(dir_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
             WORLD_READ WORLD_EXECUTE)
set(exec_mode ${dir_mode})
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Records rel (a path inside the folder) as installed.
macro(kvx_tree_written rel)
  if(KVX_STAGE_MANIFEST)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${KVX_CONTENTS}${rel}")
  endif()
endmacro()

# A folder with the folder mode, whatever the umask.
macro(kvx_tree_folder rel)
  file(MAKE_DIRECTORY "${dest}${rel}")
  file(CHMOD "${dest}${rel}" DIRECTORY_PERMISSIONS ${dir_mode})
endmacro()

# Folders made on the way to the tree (a fresh /opt, DESTDIR/opt) get the
# folder mode too: made with the umask's mode, they could be writable by
# others, who could then swap the whole tree.
string(REGEX REPLACE "/+$" "" above "${dest}")
cmake_path(GET above PARENT_PATH above)
set(made_above "")
while(NOT above STREQUAL "/" AND NOT above STREQUAL "" AND NOT EXISTS "${above}")
  list(PREPEND made_above "${above}")
  cmake_path(GET above PARENT_PATH above)
endwhile()
foreach(sub "" MacOS Resources Profiles Profiles/.factory Logs)
  kvx_tree_folder("${sub}")
endforeach()
foreach(folder ${made_above})
  file(CHMOD "${folder}" DIRECTORY_PERMISSIONS ${dir_mode})
endforeach()

# Programs.
string(REPLACE "," ";" programs "${KVX_STAGE_PROGRAMS}")
foreach(item ${programs})
  string(REGEX REPLACE "^[^/=]*=" "" path "${item}")
  if(path STREQUAL "")
    continue()
  endif()
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "stage.cmake: program ${path} is missing")
  endif()
  get_filename_component(name "${path}" NAME)
  file(COPY_FILE "${path}" "${dest}MacOS/${name}" ONLY_IF_DIFFERENT)
  if(CMAKE_INSTALL_DO_STRIP AND KVX_STAGE_STRIP)
    # As Debian's packaging tools strip a program.
    execute_process(COMMAND "${KVX_STAGE_STRIP}" --remove-section=.comment --remove-section=.note
                            "${dest}MacOS/${name}" RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR "stage.cmake: could not strip ${dest}MacOS/${name}")
    endif()
  endif()
  file(CHMOD "${dest}MacOS/${name}" PERMISSIONS ${exec_mode})
  kvx_tree_written("MacOS/${name}")
endforeach()

# The menu-bar application's status images, drawn by the build.
if(KVX_STAGE_IMAGES)
  file(GLOB images "${KVX_STAGE_IMAGES}/*.png")
  if(NOT images)
    message(FATAL_ERROR "stage.cmake: no images in ${KVX_STAGE_IMAGES}")
  endif()
  kvx_tree_folder("Resources/images")
  foreach(image ${images})
    get_filename_component(name "${image}" NAME)
    file(COPY_FILE "${image}" "${dest}Resources/images/${name}" ONLY_IF_DIFFERENT)
    file(CHMOD "${dest}Resources/images/${name}" PERMISSIONS ${file_mode})
    kvx_tree_written("Resources/images/${name}")
  endforeach()
endif()

# The names of the desktop entries, for the uninstall script.
kvx_desktop_entries(desktop_files "${KVX_SOURCE_DIR}")
set(KVX_DESKTOP_ENTRIES "")
foreach(desktop ${desktop_files})
  get_filename_component(name "${desktop}" NAME)
  list(APPEND KVX_DESKTOP_ENTRIES "${name}")
endforeach()
list(JOIN KVX_DESKTOP_ENTRIES " " KVX_DESKTOP_ENTRIES)

# Resources and the factory template. The daemon rewrites its settings file
# (settings commands, the notices it hands out), so only its defaults are
# shipped as such; the Debian package makes the file in its postinst.
set(settings_files brenlod.conf)
file(GLOB resource_dirs LIST_DIRECTORIES true
     "${KVX_SOURCE_DIR}/src/*/resources" "${KVX_SOURCE_DIR}/src/*/*/resources")
foreach(rdir ${resource_dirs})
  if(NOT IS_DIRECTORY "${rdir}")
    continue()
  endif()
  file(GLOB entries LIST_DIRECTORIES true "${rdir}/*")
  foreach(entry ${entries})
    get_filename_component(name "${entry}" NAME)
    if(IS_DIRECTORY "${entry}")
      if(name STREQUAL "factory")
        file(GLOB_RECURSE template_files LIST_DIRECTORIES true RELATIVE "${entry}" "${entry}/*")
        foreach(rel ${template_files})
          set(target "Profiles/.factory/${rel}")
          if(IS_DIRECTORY "${entry}/${rel}")
            kvx_tree_folder("${target}")
          elseif(NOT rel MATCHES "(^|/)\\.keep$")
            configure_file("${entry}/${rel}" "${dest}${target}" COPYONLY)
            file(CHMOD "${dest}${target}" PERMISSIONS ${file_mode})
            kvx_tree_written("${target}")
          endif()
        endforeach()
      endif()
      continue()
    endif()
    # Made from its defaults only where missing: staging or installing again
    # keeps what was set since.
    set(shipped "${name}")
    if(name IN_LIST settings_files)
      set(shipped "${name}.defaults")
    endif()
    configure_file("${entry}" "${dest}Resources/${shipped}" @ONLY)
    file(READ "${entry}" head LIMIT 2)
    if(head MATCHES "^#!")
      file(CHMOD "${dest}Resources/${shipped}" PERMISSIONS ${exec_mode})
    else()
      file(CHMOD "${dest}Resources/${shipped}" PERMISSIONS ${file_mode})
    endif()
    kvx_tree_written("Resources/${shipped}")
    if(NOT shipped STREQUAL name)
      if(NOT EXISTS "${dest}Resources/${name}" AND NOT IS_SYMLINK "${dest}Resources/${name}")
        file(COPY_FILE "${dest}Resources/${shipped}" "${dest}Resources/${name}")
        file(CHMOD "${dest}Resources/${name}" PERMISSIONS ${file_mode})
      endif()
      kvx_tree_written("Resources/${name}")
    endif()
  endforeach()
endforeach()

endblock()
