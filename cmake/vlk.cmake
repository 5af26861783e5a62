# vlk_library(NAME DIR [DEPS ...]): one static library per subsystem, from every
# .cpp/.S file under DIR (not recursing into sub-libraries listed in EXCLUDE).
function(vlk_library name dir)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE;PUBLIC_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.S)
  list(FILTER srcs EXCLUDE REGEX "/(main|program_table)\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PUBLIC ${A_DEPS} ${A_PUBLIC_DEPS})
endfunction()

# vlk_tests(DIR LIBS...): one test executable per test source file in DIR, so an
# unfinished file never blocks the others and every test runs in its own process.
function(vlk_tests dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/support/*.cpp)
  foreach(src ${srcs})
    get_filename_component(base ${src} NAME_WE)
    string(REPLACE "/" "_" prefix ${dir})
    set(t test_${prefix}_${base})
    add_executable(${t} ${src} ${support})
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    target_compile_options(${t} PRIVATE -Wall -Wextra)
    target_link_libraries(${t} PRIVATE ${ARGN} vlk_test_support GTest::gtest GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
