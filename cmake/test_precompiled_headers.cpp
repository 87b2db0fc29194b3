// The source that the test executables' shared precompiled header is built with
// (velmar_test_pch in cmake/Velmar.cmake); it holds nothing of its own.
