# Hardening of optimised builds (Release, RelWithDebInfo, MinSizeRel): the
# root daemon and the tools run through pkexec get checked buffer functions
# (_FORTIFY_SOURCE, which needs optimisation), stack protectors, position-
# independent executables, and full RELRO with immediate binding. Debug
# builds (the sanitizer builds among them) are left as they are.
include(CheckPIESupported)

function(kvx_enable_release_hardening)
  set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  # Level 3 also checks sizes known only at run time; GCC 12 and glibc 2.34
  # on have it.
  set(fortify 2)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
    set(fortify 3)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16)
    set(fortify 3)
  endif()
  add_compile_options(
    "$<${optimised}:-U_FORTIFY_SOURCE>"
    "$<${optimised}:-D_FORTIFY_SOURCE=${fortify}>"
    "$<${optimised}:-fstack-protector-strong>")
  add_link_options("$<${optimised}:LINKER:-z,relro,-z,now>")
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)
endfunction()
