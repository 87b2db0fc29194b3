# The installable package: `find_package(velmar)` gives velmar::api (and velmar::video where it
# is built). The targets install themselves into the export set velmarTargets in their own
# folders; this file writes the package's CMake files.
include(CMakePackageConfigHelpers)

set(VELMAR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/velmar)
install(EXPORT velmarTargets NAMESPACE velmar:: DESTINATION ${VELMAR_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/velmarConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/velmarConfig.cmake
  INSTALL_DESTINATION ${VELMAR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/velmarConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/velmarConfig.cmake
              ${PROJECT_BINARY_DIR}/package/velmarConfigVersion.cmake
        DESTINATION ${VELMAR_INSTALL_CMAKEDIR})

# The check that the installed tree stands alone: cmake/package_test/run.cmake installs this
# build, moves the tree and builds a separate project against it. The sanitizer tree runs it;
# the ThreadSanitizer and long trees hold only their labelled tests.
if(VELMAR_BUILD_TESTS AND NOT VELMAR_CONCURRENCY_TESTS_ONLY AND NOT VELMAR_LONG_TESTS_ONLY)
  set(VELMAR_PACKAGE_SANITIZE_FLAGS "")
  if(VELMAR_SANITIZE)
    set(VELMAR_PACKAGE_SANITIZE_FLAGS
        "-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer")
  elseif(VELMAR_SANITIZE_THREAD)
    set(VELMAR_PACKAGE_SANITIZE_FLAGS "-fsanitize=thread -fno-omit-frame-pointer")
  endif()
  add_test(NAME package_consumer
    COMMAND ${CMAKE_COMMAND}
      -DVELMAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DVELMAR_BUILD_DIR=${PROJECT_BINARY_DIR}
      -DVELMAR_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DVELMAR_BUILD_TYPE=$<CONFIG>
      -DVELMAR_SANITIZE_FLAGS=${VELMAR_PACKAGE_SANITIZE_FLAGS}
      -DVELMAR_WITH_VIDEO=${VELMAR_WITH_VIDEO}
      "-DVELMAR_VIDEO_MAKER=$<$<TARGET_EXISTS:track_sequence_make>:$<TARGET_FILE:track_sequence_make>>"
      -DVELMAR_NM=${CMAKE_NM}
      -DVELMAR_GENERATOR=${CMAKE_GENERATOR}
      "-DVELMAR_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}"
      -P ${PROJECT_SOURCE_DIR}/cmake/package_test/run.cmake)
  # Seconds under the sanitizers, so a two-core ctest starts it early.
  set_tests_properties(package_consumer PROPERTIES COST 20)
endif()
