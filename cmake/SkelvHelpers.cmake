# Common compile settings for every target of the project.
function(skelv_target_options target)
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
      -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough>)
  if(SKELV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Fuzz builds instrument every library for coverage, not only the fuzz targets themselves.
if(SKELV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(SKELV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# skelv_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(skelv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  skelv_target_options(${name})
endfunction()

# skelv_test(name SOURCES ... LIBS ... [LABELS unit|integration] [ENV VAR=value ...])
# Unit tests are labelled "unit" unless told otherwise.
function(skelv_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock_main)
  target_compile_definitions(${name} PRIVATE
    SKELV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SKELV_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    SKELV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  skelv_target_options(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if(A_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
  endif()
endfunction()

# Adds every listed subdirectory that exists.
macro(skelv_optional_subdirs)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()
