# The tests of the platform-neutral core, one list for both builds: the Linux
# suite (tests/CMakeLists.txt) adds its own to it, and the Windows build runs
# it as solvane_core_tests under wine (tests/windows/CMakeLists.txt).
set(SOLVANE_CORE_TESTS semver url text resource_table permissions events bridge commands config install package_file
  block_map byte_ranges proxy_text read_ahead json_scan)
list(TRANSFORM SOLVANE_CORE_TESTS PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(TRANSFORM SOLVANE_CORE_TESTS APPEND _test.cpp)
