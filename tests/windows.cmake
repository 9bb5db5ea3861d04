# The tests of the Windows build, run under Wine (CMAKE_CROSSCOMPILING_EMULATOR, set by the top
# CMakeLists.txt): the unit tests that need no POSIX tool, with the Win32 platform's own tests.
# Those that need one (a /bin/sh fake agent, a network namespace helper, POSIX modes) are left
# out here and listed in QUILLTAP_POSIX_ONLY_TESTS with the reason.
set(QUILLTAP_POSIX_ONLY_SUPPORT
  # network namespaces, their threads, and the program started inside one
  support/netns.cpp support/netns_thread.cpp support/udp_peer.cpp support/app_process.cpp
  support/agent_sandbox.cpp)
set(QUILLTAP_POSIX_ONLY_TESTS
  # POSIX modes, links, lstat and /bin/sh children; their Win32 forms are in platform/win32
  platform/files_test.cpp
  platform/process_test.cpp
  platform/linux/posix_folder_system_test.cpp
  platform/linux/graphics_test.cpp
  # the GTK window's event script
  shell/gtk/emit_script_test.cpp
  # network namespaces
  lan/pairing_netns_test.cpp
)

file(GLOB QUILLTAP_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fakes/*.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
foreach(source ${QUILLTAP_POSIX_ONLY_SUPPORT})
  list(REMOVE_ITEM QUILLTAP_TEST_SUPPORT ${CMAKE_CURRENT_SOURCE_DIR}/${source})
endforeach()
add_library(quilltap_test_support STATIC ${QUILLTAP_TEST_SUPPORT})
target_include_directories(quilltap_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quilltap_test_support PUBLIC quilltap_lib GTest::gtest GTest::gmock
                      PRIVATE OpenSSL::SSL quilltap_warnings)
quilltap_unity(quilltap_test_support)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/support/asio_ssl_sources.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/support/run_lock_win32.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_compile_definitions(quilltap_test_support PUBLIC
  QUILLTAP_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
  QUILLTAP_BINARY_DIR="${CMAKE_BINARY_DIR}/bin"
  QUILLTAP_UI_DIST_DIR="${CMAKE_BINARY_DIR}/ui-dist")

file(GLOB_RECURSE QUILLTAP_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
list(FILTER QUILLTAP_UNIT_TESTS EXCLUDE REGEX "/tests/(e2e|peers|fuzz|desktop)/")
foreach(source ${QUILLTAP_POSIX_ONLY_TESTS})
  list(REMOVE_ITEM QUILLTAP_UNIT_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
endforeach()

add_executable(unit_tests ${QUILLTAP_UNIT_TESTS})
target_link_libraries(unit_tests PRIVATE quilltap_test_support quilltap_warnings)
quilltap_unity(unit_tests)
# A downloaded installer is started as an executable: this one stands in for it.
add_executable(fake_installer ${CMAKE_CURRENT_SOURCE_DIR}/tools/fake_installer.cpp)
target_link_libraries(fake_installer PRIVATE quilltap_warnings)
add_dependencies(unit_tests fake_installer)
target_compile_definitions(unit_tests PRIVATE
  QUILLTAP_FAKE_INSTALLER="$<TARGET_FILE:fake_installer>")
gtest_discover_tests(unit_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 300
                     DISCOVERY_MODE PRE_TEST)

# The tests that include <windows.h> are units of their own: its macros (`interface`, `near`,
# ...) would otherwise reach whichever tests a shift of the batches puts after them.
file(GLOB QUILLTAP_WIN32_HEADER_TESTS CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/*_test.cpp)
set_source_files_properties(${QUILLTAP_WIN32_HEADER_TESTS} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
