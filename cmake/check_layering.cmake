# The layering of the directory, credential, cell and admin HTTP libraries,
# checked on the sources' include lines (run as the `layering` test, and at
# configure time by cmake/layering.cmake):
#
#   lib/admin     the directory model: includes nothing of http/, auth/,
#                 cells/ or adminapi/
#   lib/auth      the credential checks: builds on admin/, never on cells/ or
#                 adminapi/
#   lib/cells     the cell map and its feed: builds on admin/, never on auth/
#                 or adminapi/
#   lib/adminapi  every admin and self-service HTTP face
#   inside lib/admin, no two folders include each other
#   the protocol servers and lib/msa include admin/, auth/ and cells/ but
#   never adminapi/; only app/mirvakd mounts the admin router
#   (adminapi/router.hpp), and besides it only lib/assist (the assistant's
#   self-service sign-in), lib/p11 (the self-service encryption routes, on
#   the self-service sign-in) and the benchmarks use adminapi/.
#   nothing includes Asio's experimental parallel groups or awaitable
#   operators (core/wait_all.hpp and core/awaitable_ops.hpp instead)
#
# cmake -DMIRVAK_SOURCE_DIR=<repository> -P cmake/check_layering.cmake
cmake_policy(SET CMP0057 NEW)
if(NOT MIRVAK_SOURCE_DIR)
  get_filename_component(MIRVAK_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

set(layering_faults "")

# mirvak_refuse_includes(<folder> <regex of include paths> <why>)
function(mirvak_refuse_includes folder pattern why)
  file(GLOB_RECURSE files "${MIRVAK_SOURCE_DIR}/${folder}/*.hpp" "${MIRVAK_SOURCE_DIR}/${folder}/*.cpp"
       "${MIRVAK_SOURCE_DIR}/${folder}/*.h" "${MIRVAK_SOURCE_DIR}/${folder}/*.c")
  set(faults "${layering_faults}")
  foreach(f ${files})
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](${pattern})")
    foreach(line ${lines})
      file(RELATIVE_PATH rel "${MIRVAK_SOURCE_DIR}" "${f}")
      string(STRIP "${line}" line)
      list(APPEND faults "${rel}: ${line} (${why})")
    endforeach()
  endforeach()
  set(layering_faults "${faults}" PARENT_SCOPE)
endfunction()

mirvak_refuse_includes(lib/admin "http/|auth/|cells/|adminapi/"
                       "the directory model holds no HTTP and builds on no higher layer")
mirvak_refuse_includes(lib/auth "adminapi/|cells/" "the credential checks build on admin/ only")
mirvak_refuse_includes(lib/cells "adminapi/|auth/" "the cell map builds on admin/ only")

# No library but adminapi itself, lib/assist and lib/p11, and no program but
# app/mirvakd, includes adminapi/ (tests and benchmarks beside them aside).
file(GLOB lib_dirs LIST_DIRECTORIES true "${MIRVAK_SOURCE_DIR}/lib/*")
foreach(dir ${lib_dirs})
  get_filename_component(name "${dir}" NAME)
  if(IS_DIRECTORY "${dir}" AND NOT name STREQUAL "adminapi" AND NOT name STREQUAL "assist" AND NOT name STREQUAL "p11")
    mirvak_refuse_includes(lib/${name} "adminapi/" "only app/mirvakd mounts the admin HTTP API")
  endif()
endforeach()
file(GLOB app_dirs LIST_DIRECTORIES true "${MIRVAK_SOURCE_DIR}/app/*")
foreach(dir ${app_dirs})
  get_filename_component(name "${dir}" NAME)
  if(IS_DIRECTORY "${dir}" AND NOT name STREQUAL "mirvakd")
    mirvak_refuse_includes(app/${name} "adminapi/" "only app/mirvakd mounts the admin HTTP API")
  endif()
endforeach()
mirvak_refuse_includes(lib/assist "adminapi/router" "only app/mirvakd mounts the admin HTTP API")
mirvak_refuse_includes(lib/p11 "adminapi/router" "only app/mirvakd mounts the admin HTTP API")
mirvak_refuse_includes(fuzz "adminapi/router" "the fuzz targets read the HTTP faces' argument readers, never their router")
mirvak_refuse_includes(test/tools "adminapi/" "the test helpers write records, never through the HTTP faces")

# Grouped waits go through core/wait_all.hpp and core/awaitable_ops.hpp:
# Asio's experimental groups and operators may resume the waiter inline on
# another thread while the starting thread still uses the waiter's state.
foreach(folder lib app bench fuzz test/tools)
  mirvak_refuse_includes(${folder} "boost/asio/experimental/(awaitable_operators|parallel_group)"
                         "grouped waits use core/wait_all.hpp or core/awaitable_ops.hpp")
endforeach()

# The folders of lib/admin build on one another one way only: no two include
# each other (tests and the test fixtures aside).
file(GLOB admin_dirs LIST_DIRECTORIES true "${MIRVAK_SOURCE_DIR}/lib/admin/*")
set(admin_folders "")
foreach(dir ${admin_dirs})
  get_filename_component(name "${dir}" NAME)
  if(IS_DIRECTORY "${dir}" AND NOT name STREQUAL "testing")
    list(APPEND admin_folders "${name}")
    file(GLOB_RECURSE files "${dir}/*.hpp" "${dir}/*.cpp")
    set(uses_${name} "")
    foreach(f ${files})
      if(f MATCHES "_test\\.cpp$")
        continue()
      endif()
      file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"admin/[a-z_]+/")
      foreach(line ${lines})
        string(REGEX REPLACE ".*\"admin/([a-z_]+)/.*" "\\1" used "${line}")
        if(NOT used STREQUAL name)
          list(APPEND uses_${name} "${used}")
        endif()
      endforeach()
    endforeach()
  endif()
endforeach()
foreach(a ${admin_folders})
  foreach(b ${admin_folders})
    if("${a}" STRLESS "${b}" AND "${b}" IN_LIST uses_${a} AND "${a}" IN_LIST uses_${b})
      list(APPEND layering_faults "lib/admin/${a} and lib/admin/${b} include each other")
    endif()
  endforeach()
endforeach()

if(layering_faults)
  list(JOIN layering_faults "\n  " text)
  message(FATAL_ERROR "layering: includes across the library layers:\n  ${text}")
endif()
message(STATUS "layering: lib/admin, lib/auth, lib/cells and lib/adminapi keep their layers")
