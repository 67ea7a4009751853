# Build helpers shared by every directory of the tree.

# Kernel-side code: the stand-in's kernel headers come first, no exceptions,
# no RTTI, no standard library.
function(talun_kernel_code target)
  target_include_directories(${target} BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/platform/include)
  target_compile_definitions(${target} PRIVATE __KERNEL__)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()

# talun_module(NAME <name> SOURCES <files...> [INCLUDES <dirs...>])
# A loadable module: <name>.ko in the module directory, loaded at run time by
# the stand-in's module loader. Its undefined symbols are bound at load time
# against the kernel image and the modules loaded before it.
function(talun_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;INCLUDES" ${ARGN})
  add_library(${M_NAME} MODULE ${M_SOURCES} ${PROJECT_SOURCE_DIR}/platform/module/this_module.cpp)
  talun_kernel_code(${M_NAME})
  target_compile_definitions(${M_NAME} PRIVATE MODULE KBUILD_MODNAME="${M_NAME}")
  if(M_INCLUDES)
    target_include_directories(${M_NAME} PRIVATE ${M_INCLUDES})
  endif()
  target_link_options(${M_NAME} PRIVATE -Wl,-Bsymbolic)
  set_target_properties(${M_NAME} PROPERTIES PREFIX "" SUFFIX ".ko"
    LIBRARY_OUTPUT_DIRECTORY ${TALUN_MODULE_DIR})
  set_property(GLOBAL APPEND PROPERTY TALUN_MODULES ${M_NAME})
endfunction()

# talun_test(NAME <name> LABEL <label> SOURCES <files...>
#            [LIBS <libs...>] [MODULES <modules...>] [KERNEL_CODE] [HOST_ONLY] [NO_KERNEL]
#            [SHARDS <n>])
# A GoogleTest executable run by CTest (under qemu-ppc in the cross build).
# KERNEL_CODE compiles the test with the kernel headers; MODULES names the
# modules the test loads, so they are built first. SHARDS registers the
# executable as n CTest tests <name>.0 ... <name>.<n-1>, each running every
# n-th of its tests (GoogleTest's sharding), so that ctest -j runs them side
# by side; every test must therefore stand on its own.
function(talun_test)
  cmake_parse_arguments(T "KERNEL_CODE;HOST_ONLY;NO_KERNEL" "NAME;LABEL;SHARDS" "SOURCES;LIBS;MODULES;INCLUDES" ${ARGN})
  if(T_HOST_ONLY AND CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_definitions(${T_NAME} PRIVATE TALUN_TEST)
  if(T_KERNEL_CODE)
    talun_kernel_code(${T_NAME})
  endif()
  if(T_INCLUDES)
    target_include_directories(${T_NAME} PRIVATE ${T_INCLUDES})
  endif()
  if(NOT T_NO_KERNEL)
    # The platform's network core calls the image's changed functions by
    # name, so the image is linked even when the test itself uses none of it.
    target_link_options(${T_NAME} PRIVATE -Wl,--no-as-needed)
    target_link_libraries(${T_NAME} PRIVATE talun_kernel talun_platform talun_sim_main)
  else()
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main)
  endif()
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gmock ${T_LIBS} pthread)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_MODULES)
    add_dependencies(${T_NAME} ${T_MODULES})
  endif()
  set(env "TALUN_MODULE_DIR=${TALUN_MODULE_DIR};TALUN_BIN_DIR=${TALUN_BIN_DIR};TALUN_SOURCE_DIR=${PROJECT_SOURCE_DIR};TALUN_DTB_DIR=${CMAKE_BINARY_DIR}/boot/dts")
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT 600 ENVIRONMENT "${env}")
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${T_NAME}.${i} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME}.${i} PROPERTIES LABELS "${T_LABEL}" TIMEOUT 600
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()
