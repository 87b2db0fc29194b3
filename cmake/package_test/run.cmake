# Proves the installed package stands alone (cmake -P, run by the CTest test package_consumer):
# installs the build tree, moves the installed tree, and checks it: the files it holds, the
# exported targets' interfaces, each header compiled alone, the library's dynamic symbols, the
# version rule, and a separate project that finds, builds against and runs the moved tree.
#
# Variables: VELMAR_SOURCE_DIR, VELMAR_BUILD_DIR, VELMAR_CXX_COMPILER, VELMAR_BUILD_TYPE,
# VELMAR_SANITIZE_FLAGS (empty without sanitizers), VELMAR_WITH_VIDEO, VELMAR_VIDEO_MAKER (the
# build's track_sequence_make, which writes the video the video consumer opens), VELMAR_NM,
# VELMAR_GENERATOR, VELMAR_COMPILER_LAUNCHER (the build's compiler launcher, such as ccache, or
# empty; the header checks and the consumer's compiles go through it).
cmake_minimum_required(VERSION 3.25)

foreach(variable VELMAR_SOURCE_DIR VELMAR_BUILD_DIR VELMAR_CXX_COMPILER VELMAR_BUILD_TYPE
                 VELMAR_NM VELMAR_GENERATOR)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "run.cmake needs -D${variable}=...")
  endif()
endforeach()

set(work ${VELMAR_BUILD_DIR}/package_test)
set(first_prefix ${work}/prefix)
set(moved ${work}/moved)
set(failures "")

function(fail text)
  message(SEND_ERROR "${text}")
endfunction()

# Runs a command; a failure stops the script with its output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${output}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

# 1. Install, 2. move.
file(REMOVE_RECURSE ${work})
run("cmake --install" ${CMAKE_COMMAND} --install ${VELMAR_BUILD_DIR} --prefix ${first_prefix})
file(RENAME ${first_prefix} ${moved})

# The installed tree: the shared libraries with their links, the public headers, the package
# files; nothing of engine/, sdk/ or common/, one header of platform/, no static library.
set(version 9.12.0)
set(expected
  lib/libvelmar_api.so.${version} lib/libvelmar_api.so.9 lib/libvelmar_api.so
  include/velmar/api/component/module.h include/velmar/api/image_tracking_interface.h
  include/velmar/api/object_tracking_interface.h
  include/velmar/api/velmar_api_export.h include/velmar/platform/capture/camera_registry.h
  lib/cmake/velmar/velmarConfig.cmake lib/cmake/velmar/velmarConfigVersion.cmake
  lib/cmake/velmar/velmarTargets.cmake)
list(APPEND expected include/velmar/api/target_placement.h
                     include/velmar/api/instant_tracking_interface.h
                     include/velmar/api/plane_interface.h
                     include/velmar/api/rendering_interface.h
                     include/velmar/api/cloud_recognition_interface.h)
if(VELMAR_WITH_VIDEO)
  list(APPEND expected lib/libvelmar_video.so.${version} lib/libvelmar_video.so.9
                       lib/libvelmar_video.so share/velmar/velmar_video_link.cpp)
endif()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${moved}/${file})
    fail("the installed tree has no ${file}")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE ${moved} ${moved}/*)
foreach(file IN LISTS installed)
  if(file MATCHES "^include/velmar/(engine|sdk|common)/" OR
     (file MATCHES "^include/velmar/platform/" AND
      NOT file STREQUAL "include/velmar/platform/capture/camera_registry.h") OR
     file MATCHES "\\.a$")
    fail("the installed tree holds ${file}, which an application does not need")
  endif()
endforeach()

# No path of this machine's source tree, build tree or first prefix in the package files.
file(GLOB package_files ${moved}/lib/cmake/velmar/*.cmake)
foreach(file IN LISTS package_files)
  file(READ ${file} text)
  foreach(path ${VELMAR_SOURCE_DIR} ${VELMAR_BUILD_DIR} ${first_prefix})
    string(FIND "${text}" "${path}" at)
    if(NOT at EQUAL -1)
      fail("${file} names ${path}")
    endif()
  endforeach()
  if(text MATCHES "find_dependency")
    fail("${file} looks for a dependency; every private library is inside the shared ones")
  endif()
endforeach()

# The exported targets' link interfaces: nothing for velmar::api, velmar::api alone for
# velmar::video.
file(READ ${moved}/lib/cmake/velmar/velmarTargets.cmake targets)
string(REGEX MATCH "set_target_properties\\(velmar::api [^)]*\\)" api_properties "${targets}")
if(api_properties MATCHES "INTERFACE_LINK_LIBRARIES")
  fail("velmar::api exports link libraries: ${api_properties}")
endif()
if(VELMAR_WITH_VIDEO)
  string(REGEX MATCH "set_target_properties\\(velmar::video [^)]*\\)" video_properties
         "${targets}")
  string(REGEX MATCH "INTERFACE_LINK_LIBRARIES \"([^\"]*)\"" _ "${video_properties}")
  if(NOT CMAKE_MATCH_1 STREQUAL "velmar::api")
    fail("velmar::video must link velmar::api alone, not \"${CMAKE_MATCH_1}\"")
  endif()
endif()

# Every installed header compiles alone, with only the installed include directory, and
# includes nothing but installed headers and the standard library.
file(GLOB_RECURSE headers RELATIVE ${moved}/include/velmar ${moved}/include/velmar/*.h)
set(compile_dir ${work}/headers)
file(MAKE_DIRECTORY ${compile_dir})
set(batch "")
set(batch_headers "")
list(LENGTH headers header_count)
set(index 0)
foreach(header IN LISTS headers)
  math(EXPR index "${index} + 1")
  file(STRINGS ${moved}/include/velmar/${header} include_lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS include_lines)
    if(line MATCHES "<([^>]+)>")
      set(included "${CMAKE_MATCH_1}")
      if(included MATCHES "[./]")
        fail("${header} includes <${included}>, which is not a standard library header")
      endif()
    elseif(line MATCHES "\"([^\"]+)\"")
      if(NOT EXISTS ${moved}/include/velmar/${CMAKE_MATCH_1})
        fail("${header} includes \"${CMAKE_MATCH_1}\", which is not installed")
      endif()
    endif()
  endforeach()
  string(MAKE_C_IDENTIFIER ${header} unit)
  file(WRITE ${compile_dir}/${unit}.cpp "#include \"${header}\"\n")
  list(APPEND batch COMMAND ${VELMAR_COMPILER_LAUNCHER} ${VELMAR_CXX_COMPILER} -std=c++20 -Wall
       -Wextra -fsyntax-only -I ${moved}/include/velmar ${compile_dir}/${unit}.cpp)
  list(APPEND batch_headers ${header})
  # Three compilers at a time (the pipeline runs its commands side by side).
  list(LENGTH batch_headers batch_size)
  if(batch_size EQUAL 3 OR index EQUAL header_count)
    execute_process(${batch} RESULTS_VARIABLE results ERROR_VARIABLE errors)
    foreach(result header_in_batch IN ZIP_LISTS results batch_headers)
      if(NOT result EQUAL 0)
        fail("${header_in_batch} does not compile alone:\n${errors}")
      endif()
    endforeach()
    set(batch "")
    set(batch_headers "")
  endif()
endforeach()

# The library's dynamic symbols: the two entries and what the installed headers mark as
# exported, nothing else (no engine, SDK or third-party symbol, no template instance).
set(allowed_symbols
  "^DllGetActivationFactory$"
  "^DllCanUnloadNow$"
  "^zentavio::component::ComponentError::"
  "^(typeinfo|typeinfo name|vtable) for zentavio::component::ComponentError$"
  "^zentavio::component::(throwResult|resultOfCurrentException|utf16ToUtf8|utf8ToUtf16)(\\[abi:cxx11\\])?\\("
  "^zentavio::component::Module::(objectCreated|objectDestroyed|liveObjects)\\("
  "^zentavio::platform::host::(installCamera|removeCamera|installedCameras)(\\[abi:cxx11\\])?\\("
)
if(VELMAR_WITH_VIDEO)
  # What the video library calls to register its camera kind in the one registry.
  list(APPEND allowed_symbols
    "^zentavio::platform::host::registerCameraKind\\("
    "^zentavio::platform::host::(describeProducerDevice|intrinsicsOf)(\\[abi:cxx11\\])?\\("
    "^zentavio::platform::host::CameraChoiceOptions::(number|flag|finish)\\(")
endif()
run("nm -D" ${VELMAR_NM} -D --defined-only -C ${moved}/lib/libvelmar_api.so.${version})
string(REPLACE "\n" ";" symbol_lines "${run_output}")
set(offenders "")
set(found_entries 0)
foreach(line IN LISTS symbol_lines)
  if(NOT line MATCHES "^[0-9a-fA-F]* +[A-Za-z] (.+)$")
    continue()
  endif()
  set(symbol "${CMAKE_MATCH_1}")
  if(symbol MATCHES "^Dll(GetActivationFactory|CanUnloadNow)$")
    math(EXPR found_entries "${found_entries} + 1")
  endif()
  set(allowed FALSE)
  foreach(pattern IN LISTS allowed_symbols)
    if(symbol MATCHES "${pattern}")
      set(allowed TRUE)
      break()
    endif()
  endforeach()
  if(NOT allowed)
    list(APPEND offenders "${symbol}")
  endif()
endforeach()
if(offenders)
  list(LENGTH offenders offender_count)
  list(SUBLIST offenders 0 10 first)
  list(JOIN first "\n  " first)
  fail("libvelmar_api exports ${offender_count} symbol(s) no installed header marks; the first:\n  ${first}")
endif()
if(NOT found_entries EQUAL 2)
  fail("libvelmar_api does not export DllGetActivationFactory and DllCanUnloadNow")
endif()

# The version rule: same major version, this minor or an older one.
set(probe ${work}/version_probe)
file(WRITE ${probe}/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(version_probe LANGUAGES NONE)
find_package(velmar ${WANTED} CONFIG QUIET)
if(velmar_FOUND)
  message(STATUS "velmar found: TRUE ${velmar_VERSION}")
else()
  message(STATUS "velmar found: FALSE")
endif()
]=])
foreach(case "9.12 TRUE" "9.0 TRUE" "10 FALSE" "9.13 FALSE")
  separate_arguments(case)
  list(GET case 0 wanted)
  list(GET case 1 expected_found)
  file(REMOVE_RECURSE ${probe}/build)
  run("version probe ${wanted}" ${CMAKE_COMMAND} -S ${probe} -B ${probe}/build
      -DWANTED=${wanted} -DCMAKE_PREFIX_PATH=${moved} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  if(NOT run_output MATCHES "velmar found: ${expected_found}")
    fail("find_package(velmar ${wanted}) should give found ${expected_found}:\n${run_output}")
  endif()
endforeach()

# 3. The consumer: a copy outside the source tree, configured against the moved tree alone with
# this build's compiler, build type and sanitizers, built and run.
set(consumer ${work}/consumer)
set(consumer_launcher "")
if(VELMAR_COMPILER_LAUNCHER)
  set(consumer_launcher "-DCMAKE_CXX_COMPILER_LAUNCHER=${VELMAR_COMPILER_LAUNCHER}")
endif()
set(consumer_build ${work}/consumer-build)
file(COPY ${VELMAR_SOURCE_DIR}/cmake/package_test/consumer/ DESTINATION ${consumer})
run("consumer configure" ${CMAKE_COMMAND} -S ${consumer} -B ${consumer_build}
    -G ${VELMAR_GENERATOR}
    -DCMAKE_CXX_COMPILER=${VELMAR_CXX_COMPILER}
    ${consumer_launcher}
    -DCMAKE_BUILD_TYPE=${VELMAR_BUILD_TYPE}
    "-DCMAKE_CXX_FLAGS=${VELMAR_SANITIZE_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${VELMAR_SANITIZE_FLAGS}"
    -DCMAKE_PREFIX_PATH=${moved}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
file(STRINGS ${consumer_build}/CMakeCache.txt velmar_dir REGEX "^velmar_DIR:")
if(NOT velmar_dir STREQUAL "velmar_DIR:PATH=${moved}/lib/cmake/velmar")
  fail("the consumer found the package elsewhere: ${velmar_dir}")
endif()
run("consumer build" ${CMAKE_COMMAND} --build ${consumer_build} -j 3)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${consumer_build} -- -t commands
                OUTPUT_VARIABLE commands ERROR_QUIET)
file(READ ${consumer_build}/compile_commands.json compile_commands)
# The consumer's own directories lie inside the build tree: take them out, then no path of the
# source tree, the build tree or the first prefix may remain.
set(consumer_text "${compile_commands}\n${commands}")
string(REPLACE "${first_prefix}" "<first-prefix>" consumer_text "${consumer_text}")
string(REPLACE "${consumer_build}" "<consumer-build>" consumer_text "${consumer_text}")
string(REPLACE "${consumer}" "<consumer>" consumer_text "${consumer_text}")
string(REPLACE "${moved}" "<moved>" consumer_text "${consumer_text}")
foreach(path "<first-prefix>" ${VELMAR_BUILD_DIR} ${VELMAR_SOURCE_DIR})
  string(FIND "${consumer_text}" "${path}" at)
  if(NOT at EQUAL -1)
    fail("the consumer's compile or link command names ${path}")
  endif()
endforeach()
if(NOT consumer_text MATCHES "<moved>/include/velmar" OR
   NOT consumer_text MATCHES "<moved>/lib/libvelmar_api")
  fail("the consumer did not compile and link against the moved tree:\n${consumer_text}")
endif()

execute_process(COMMAND ${consumer_build}/velmar_consumer RESULT_VARIABLE result
                OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message(STATUS "consumer output:\n${output}")
if(NOT result EQUAL 0)
  fail("the consumer failed (${result}):\n${output}${errors}")
endif()
# Its build configuration line, the device-support answer for no features (1001), a start of
# the SDK object, an instant and an object tracker made through it, a stop, and an SDK object
# that drew off-screen.
foreach(line "build configuration: [a-z]+, build number: [0-9]+-[0-9]+" "device support code: 1001"
             "running after Start: yes" "instant tracker created"
             "object tracker created: yes, extended targets: no"
             "closed" "rendered off-screen: yes")
  if(NOT output MATCHES "${line}")
    fail("the consumer's output lacks \"${line}\":\n${output}")
  endif()
endforeach()

# The second consumer links velmar::video and refers to none of its symbols: the library is
# still needed (an --as-needed link keeps it for the source the target adds) and a video:
# camera opens.
if(VELMAR_WITH_VIDEO)
  if(NOT EXISTS ${consumer_build}/velmar_video_consumer)
    fail("the package has velmar::video, but the video consumer was not built")
  elseif(NOT VELMAR_VIDEO_MAKER)
    fail("run.cmake needs -DVELMAR_VIDEO_MAKER=... to make the video consumer's video")
  else()
    run("readelf" readelf -d ${consumer_build}/velmar_video_consumer)
    if(NOT run_output MATCHES "NEEDED[^\n]*libvelmar_video")
      fail("the video consumer does not load libvelmar_video:\n${run_output}")
    endif()
    run("video maker" ${VELMAR_VIDEO_MAKER} ${VELMAR_SOURCE_DIR}/data/photos/chelsea.png
        ${work}/video_frames --frames 150 --size 64x48 --video ${work}/clip.mkv)
    execute_process(COMMAND ${consumer_build}/velmar_video_consumer ${work}/clip.mkv
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    message(STATUS "video consumer output:\n${output}")
    if(NOT result EQUAL 0 OR NOT output MATCHES "video camera installed: yes")
      fail("the video consumer failed (${result}):\n${output}${errors}")
    endif()
  endif()
endif()
