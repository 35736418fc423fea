# Lays out an installation folder: the programs in MacOS/, the shipped
# resources in Resources/ (with @KVX_CONTENTS@ replaced by the folder, so a
# staged copy points into itself) and the application's images in
# Resources/images/, the profile factory template in
# Profiles/.factory/, and an empty Logs/. Nothing staged is writable by group
# or others: the daemon refuses such configuration and program files.
#
#   cmake -DKVX_STAGE_DIR=<folder>/ -DKVX_SOURCE_DIR=<source tree>
#         -DKVX_STAGE_PROGRAMS=[name=]path,[name=]path,...
#         [-DKVX_STAGE_IMAGES=<folder of PNG files>] -P stage.cmake
#
# Every folder named "resources" directly under src/*/ or src/*/*/ is
# shipped; its subfolder "factory" is the factory template.
cmake_minimum_required(VERSION 3.25)

if(NOT KVX_STAGE_DIR OR NOT KVX_SOURCE_DIR)
  message(FATAL_ERROR "stage.cmake needs KVX_STAGE_DIR and KVX_SOURCE_DIR")
endif()
set(KVX_CONTENTS "${KVX_STAGE_DIR}")
if(NOT KVX_CONTENTS MATCHES "/$")
  string(APPEND KVX_CONTENTS "/")
endif()

set(dir_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
             WORLD_READ WORLD_EXECUTE)
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

foreach(sub "" MacOS Resources Profiles Profiles/.factory Logs)
  file(MAKE_DIRECTORY "${KVX_CONTENTS}${sub}")
  file(CHMOD "${KVX_CONTENTS}${sub}" DIRECTORY_PERMISSIONS ${dir_mode})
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
  file(COPY_FILE "${path}" "${KVX_CONTENTS}MacOS/${name}" ONLY_IF_DIFFERENT)
  file(CHMOD "${KVX_CONTENTS}MacOS/${name}" PERMISSIONS ${dir_mode})
endforeach()

# The menu-bar application's status images, drawn by the build.
if(KVX_STAGE_IMAGES)
  file(GLOB images "${KVX_STAGE_IMAGES}/*.png")
  if(NOT images)
    message(FATAL_ERROR "stage.cmake: no images in ${KVX_STAGE_IMAGES}")
  endif()
  file(MAKE_DIRECTORY "${KVX_CONTENTS}Resources/images")
  file(CHMOD "${KVX_CONTENTS}Resources/images" DIRECTORY_PERMISSIONS ${dir_mode})
  foreach(image ${images})
    get_filename_component(name "${image}" NAME)
    file(COPY_FILE "${image}" "${KVX_CONTENTS}Resources/images/${name}" ONLY_IF_DIFFERENT)
    file(CHMOD "${KVX_CONTENTS}Resources/images/${name}" PERMISSIONS ${file_mode})
  endforeach()
endif()

# Resources and the factory template.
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
          set(target "${KVX_CONTENTS}Profiles/.factory/${rel}")
          if(IS_DIRECTORY "${entry}/${rel}")
            file(MAKE_DIRECTORY "${target}")
            file(CHMOD "${target}" DIRECTORY_PERMISSIONS ${dir_mode})
          elseif(NOT rel MATCHES "(^|/)\\.keep$")
            configure_file("${entry}/${rel}" "${target}" COPYONLY)
            file(CHMOD "${target}" PERMISSIONS ${file_mode})
          endif()
        endforeach()
      endif()
      continue()
    endif()
    configure_file("${entry}" "${KVX_CONTENTS}Resources/${name}" @ONLY)
    file(CHMOD "${KVX_CONTENTS}Resources/${name}" PERMISSIONS ${file_mode})
  endforeach()
endforeach()
