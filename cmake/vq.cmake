# vq_library(NAME <name> [OBJECT] [EXCLUDE <regex>] DEPS <targets...>)
# Sources are every .cpp under src/ but those EXCLUDE matches; the library's
# tests are every .cpp under tests/, built into one test binary per library so
# link time stays small.
function(vq_library)
  cmake_parse_arguments(A "OBJECT" "NAME;EXCLUDE" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  if(A_OBJECT)
    add_library(${A_NAME} OBJECT ${srcs})
  else()
    add_library(${A_NAME} STATIC ${srcs})
  endif()
  # Headers are included as <library_name/module/path.hpp>: a link in the build
  # tree maps the library name onto its src/ folder.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/include)
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/include/${A_NAME} SYMBOLIC)
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_BINARY_DIR}/include)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  if(VQ_BUILD_TESTS)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tsrcs)
      add_executable(${A_NAME}_tests ${tsrcs})
      target_include_directories(${A_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${A_NAME}_tests PRIVATE ${A_NAME} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
      target_compile_definitions(${A_NAME}_tests PRIVATE VQ_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      gtest_discover_tests(${A_NAME}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()

# vq_embed_bytes(<target> <symbol> <file>): links the file's bytes into the target
# as `extern const unsigned char <symbol>[]` and `extern const std::size_t <symbol>_size`.
function(vq_embed_bytes target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYM=${symbol} -P ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
    COMMENT "Embedding ${file}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
