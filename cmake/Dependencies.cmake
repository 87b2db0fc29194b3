# Third-party libraries, all from Debian packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(TOON REQUIRED IMPORTED_TARGET TooN)

# LAPACK and BLAS from Debian's serial OpenBLAS, linked by its own path: the engine's LAPACK
# calls are tiny (9-column SVDs), and the threaded variant that the system-wide alternative
# usually selects starts a thread per core that spins through every call. Executables get the
# folder as their run path and record all three libraries, so that the loader binds them, and
# every library that needs liblapack.so.3 or libblas.so.3 itself (OpenCV, Ceres), to these.
set(VELMAR_OPENBLAS_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial)
foreach(name lapack blas openblas)
  string(TOUPPER ${name} upper)
  find_library(VELMAR_SERIAL_${upper} NAMES ${name} REQUIRED NO_DEFAULT_PATH
               PATHS ${VELMAR_OPENBLAS_DIR})
endforeach()
set(CMAKE_LINK_LIBRARY_USING_velmar_recorded
    "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_velmar_recorded_SUPPORTED TRUE)
add_library(velmar_lapack INTERFACE)
target_link_libraries(velmar_lapack INTERFACE
  "$<LINK_LIBRARY:velmar_recorded,${VELMAR_SERIAL_LAPACK},${VELMAR_SERIAL_BLAS},${VELMAR_SERIAL_OPENBLAS}>")
# TooN's own pkg-config entry names the system-wide -llapack.
set_property(TARGET PkgConfig::TOON PROPERTY INTERFACE_LINK_LIBRARIES velmar_lapack)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
# Rendering: OpenGL ES 3 through EGL (Mesa's software rasteriser draws without a GPU or display).
pkg_check_modules(GLES REQUIRED IMPORTED_TARGET egl glesv2)

find_path(FREEIMAGE_INCLUDE_DIR FreeImage.h REQUIRED)
find_library(FREEIMAGE_LIBRARY NAMES freeimage REQUIRED)
add_library(velmar_freeimage INTERFACE)
target_include_directories(velmar_freeimage INTERFACE ${FREEIMAGE_INCLUDE_DIR})
target_link_libraries(velmar_freeimage INTERFACE ${FREEIMAGE_LIBRARY})

# The video-file camera's decoders, for velmar_video only: linking it is the application's choice.
if(VELMAR_WITH_VIDEO)
  pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
endif()

if(VELMAR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELMAR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  # Side-by-side peers for the benchmarks and tools only; the product never links them.
  find_package(OpenCV QUIET)
  find_package(Ceres QUIET)
  find_package(PCL QUIET COMPONENTS common segmentation filters sample_consensus)
elseif(VELMAR_BUILD_TOOLS)
  find_package(OpenCV QUIET)
endif()

# The peers' package scripts (Ceres, through SuiteSparse) name the system-wide LAPACK and BLAS,
# and their FindBLAS and FindLAPACK overwrite these variables: bind them all to the serial copies.
foreach(target BLAS::BLAS LAPACK::LAPACK Ceres::ceres)
  if(TARGET ${target})
    get_target_property(libraries ${target} INTERFACE_LINK_LIBRARIES)
  endif()
  if(TARGET ${target} AND libraries)
    list(TRANSFORM libraries REPLACE "^/usr/lib/.*/lib(open)?(blas|lapack)\\.so$" velmar_lapack)
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${libraries}")
  endif()
endforeach()
set(BLAS_LIBRARIES velmar_lapack)
set(LAPACK_LIBRARIES velmar_lapack)
