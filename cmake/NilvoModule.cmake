# Helpers shared by every module.
#
# nilvo_module(<name> SOURCES ... [DEPS ...] [PCH ...])
#   builds the static library nilvo_<name>; include paths are rooted at the source tree,
#   so headers are included as "core/strict_json.hpp".
# nilvo_test(<name> SOURCES ... [DEPS ...] [LABELS label] [ENV NAME=value])
#   builds a GoogleTest executable and registers its cases with CTest. The discovery step
#   passes one label and one environment entry per test executable intact (a list would be
#   split into property names).
# nilvo_subdirectory(<dir>)
#   add_subdirectory for the top level. A tree limited by NILVO_TEST_MODULES builds none of a
#   folder's targets unless a test in scope links them (the tests themselves opt back in).

set(NILVO_WARNINGS -Wall -Wextra -Wpedantic)
# GCC 12 pairs the aligned allocation of Asio's coroutine frames with its matching delete
# wrongly once both are inlined (GCC bug 109224, a false positive in nearly every file that
# spawns a coroutine); the check is off for the whole tree instead of file by file.
list(APPEND NILVO_WARNINGS -Wno-mismatched-new-delete)
if(NILVO_WERROR)
  list(APPEND NILVO_WARNINGS -Werror)
endif()
# The libraries compile as unity builds (NILVO_UNITY_BUILD): their sources are joined a few at a
# time into one unit, so the headers and the template instantiations they share are compiled once
# per batch instead of once per file. From an empty cache the dev tree's library objects took
# 3,000 processor-seconds instead of 7,700, the release tree compiled in 5,200 instead of 9,300 and
# the fuzz tree in 2,800 instead of 5,100. The test programs are one source each and stay as they
# are. A source that cannot share a unit with its neighbours is named under APART beside its
# module (nilvo_glob_module), generated data where it is added. GCC checks that a type with
# internal linkage is used only in the file that defines it (-Wsubobject-linkage) against the
# file it sees as the main one, which in a unity build is the joined unit: the check is off there.
if(NILVO_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND NILVO_WARNINGS -Wno-subobject-linkage)
endif()
# GCC 12 at -O2 reads the inlined copies of std::string's concatenation (`"x" + s`, `s + "x"`)
# as accesses past the end of the string's inline buffer or of the array of cases holding it
# (-Warray-bounds, -Wstringop-overflow, -Wstringop-overread: one false positive of its flow
# analysis, fixed in GCC 13). Test programs build tables of such strings in nearly every file and
# the release tree compiles them optimised, so these checks are off for the test programs' own
# code there; the libraries and programs keep them.
set(NILVO_TEST_WARNINGS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(NILVO_TEST_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
# GCC collects its garbage once its heap has grown by a share of what was live at the last
# collection (ggc-min-expand, 100 % on machines of this size). A test program's own code, one
# source compiled at NILVO_TEST_OPT with most of Asio and the test framework, spent about a tenth of
# its compile in those collections; at 400 % it compiles about 10 % sooner and takes a quarter more
# memory (1 GiB at most against 0.8), within the 1.4 GiB a compile is given (scripts/build-env.sh).
# The libraries' units, up to 1.5 GiB each, keep GCC's setting.
set(NILVO_TEST_COMPILE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NILVO_TEST_OPT)
  set(NILVO_TEST_COMPILE --param=ggc-min-expand=400)
endif()
# Asio keeps the freed blocks of its coroutine frames, handlers and cancellation slots for reuse
# on the thread that freed them, two of each kind unless told otherwise. One chunk read nests
# half a dozen coroutine frames, so most of them missed and went to malloc; sixteen of each kind
# hold what a transfer's threads cycle through. The figure sets the layout of Asio's per-thread
# state, so every translation unit of the tree must see the same one: it is set here, for all.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  # ThreadSanitizer does not model atomic fences (GCC says so at every one, -Wtsan), and Asio
  # orders with them in two places: its handler fences, which stand beside the locks that already
  # order its handlers (left out here), and its reference counts, whose release decrement and
  # acquire fence TSan would read as a race on every shared executor. Without std::atomic, Asio
  # counts with Boost's acquire-release counter, which TSan follows.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK BOOST_ASIO_DISABLE_STD_ATOMIC)
  # Under TSan's instrumentation GCC 12's flow analysis reads moves of std::string and
  # std::optional as out-of-bounds or uninitialised accesses. The dev tree keeps these warnings
  # on the same code.
  list(APPEND NILVO_WARNINGS -Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow
       -Wno-stringop-overread)
endif()

macro(nilvo_subdirectory dir)
  if(NILVO_TEST_MODULES)
    add_subdirectory(${dir} EXCLUDE_FROM_ALL)
  else()
    add_subdirectory(${dir})
  endif()
endmacro()

# nilvo_test_in_scope(<label> <out>): whether tests labelled <label> are built in this tree.
function(nilvo_test_in_scope label out)
  if(NOT NILVO_BUILD_TESTS)
    set(${out} FALSE PARENT_SCOPE)
  elseif(NOT NILVO_TEST_MODULES OR label MATCHES "^(${NILVO_TEST_MODULES})$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(nilvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PCH" ${ARGN})
  # The test build links module libraries as shared objects: every test executable then holds only
  # its own code, which keeps the sanitized tree small and its links quick.
  if(NILVO_SHARED_MODULES)
    add_library(nilvo_${name} SHARED ${M_SOURCES})
  else()
    add_library(nilvo_${name} STATIC ${M_SOURCES})
  endif()
  target_include_directories(nilvo_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(NILVO_UNITY_BUILD)
    set_target_properties(nilvo_${name} PROPERTIES UNITY_BUILD ON)
  endif()
  # -pthread on every module (most get it from their dependencies anyway), so that they all
  # compile with the flags of the shared precompiled header below.
  target_compile_options(nilvo_${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${NILVO_WARNINGS} -pthread>)
  target_link_libraries(nilvo_${name} PUBLIC ${M_DEPS})
  # NILVO_MODULE_PCH: the precompiled header of the modules of a folder that name none.
  if(NOT M_PCH AND NILVO_MODULE_PCH)
    set(M_PCH ${NILVO_MODULE_PCH})
  endif()
  if(M_PCH)
    nilvo_module_pch(${name} ${M_PCH})
  endif()
endfunction()

# nilvo_shared_pch(<target> [PROGRAMS] HEADERS ... DEPS ...): one precompiled header that many
# targets reuse (REUSE_FROM <target>) instead of one each (about 190 MB apiece in the sanitized
# tree). It is compiled once per build tree in an object library of its own, with the flags of its
# users: the warnings, -pthread, and the position-independent code of libraries (-fPIC) or, for
# PROGRAMS, of executables (-fPIE). GCC refuses a header precompiled with other -fpic/-fpie
# settings than its user's (-Winvalid-pch, which CMake adds to every user, says so).
function(nilvo_shared_pch target)
  cmake_parse_arguments(P "PROGRAMS" "" "HEADERS;DEPS;OPTIONS" ${ARGN})
  if(TARGET ${target})
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/${target}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The precompiled header that ${target}'s users share.\n")
  endif()
  add_library(${target} OBJECT ${src})
  if(P_PROGRAMS)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${NILVO_WARNINGS} -pthread ${P_OPTIONS}>)
  target_link_libraries(${target} PRIVATE ${P_DEPS})
  target_precompile_headers(${target} PRIVATE ${P_HEADERS})
endfunction()

# nilvo_module_pch(<module> <headers...>): the module's precompiled header, shared with every
# module that precompiles the same headers (most precompile Asio alone: nilvo_asio_pch).
function(nilvo_module_pch module)
  set(headers ${ARGN})
  if(headers STREQUAL "<boost/asio.hpp>")
    set(pch nilvo_asio_pch)
    set(deps Boost::headers)
  else()
    get_target_property(deps nilvo_${module} LINK_LIBRARIES)
    string(REGEX REPLACE "[<>]|\\.hpp" "" id "${headers}")
    string(MAKE_C_IDENTIFIER "${id}" id)
    set(pch nilvo_pch_${id})
  endif()
  nilvo_shared_pch(${pch} HEADERS ${headers} DEPS ${deps})
  target_precompile_headers(nilvo_${module} REUSE_FROM ${pch})
endfunction()

# The test programs': the test framework and Asio, which nearly every test includes.
# A header precompiled with one optimisation level serves only users of that level: the test
# programs compiled with NILVO_TEST_OPT share nilvo_test_pch, the load tests (compiled as the
# libraries are) nilvo_load_test_pch.
function(nilvo_test_pch)
  nilvo_shared_pch(nilvo_test_pch PROGRAMS HEADERS <boost/asio.hpp> <gmock/gmock.h> <gtest/gtest.h>
    DEPS Boost::headers GTest::gmock GTest::gtest OPTIONS ${NILVO_TEST_OPT} ${NILVO_TEST_COMPILE})
  if(NILVO_TEST_OPT)
    nilvo_shared_pch(nilvo_load_test_pch PROGRAMS HEADERS <boost/asio.hpp> <gmock/gmock.h> <gtest/gtest.h>
      DEPS Boost::headers GTest::gmock GTest::gtest)
  endif()
endfunction()

function(nilvo_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  list(LENGTH T_LABELS n_labels)
  list(LENGTH T_ENV n_env)
  if(n_labels GREATER 1 OR n_env GREATER 1)
    message(FATAL_ERROR "nilvo_test(${name}): one label and one environment entry at most")
  endif()
  nilvo_test_in_scope("${T_LABELS}" in_scope)
  if(NOT in_scope)
    return()
  endif()
  # Every test program keeps the keys its code keeps in a session keyring of its own.
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/testkit/keyring/own_keyring.cpp)
  if(NILVO_TEST_MODULES)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL FALSE)
  endif()
  # -pthread: the flags of the shared precompiled header.
  target_compile_options(${name} PRIVATE ${NILVO_WARNINGS} ${NILVO_TEST_WARNINGS} -pthread)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  nilvo_test_pch()
  # The sanitized and release trees compile a test program's own code with NILVO_TEST_OPT (-O0:
  # about half the compile time of -O1 and two thirds of -O2, and the code under test keeps the
  # libraries' flags). A load test's clients are its load, so it keeps the libraries' flags too.
  if(NILVO_TEST_OPT AND T_LABELS STREQUAL "load")
    target_precompile_headers(${name} REUSE_FROM nilvo_load_test_pch)
  else()
    target_compile_options(${name} PRIVATE ${NILVO_TEST_OPT} ${NILVO_TEST_COMPILE})
    target_precompile_headers(${name} REUSE_FROM nilvo_test_pch)
  endif()
  # Time-outs catch hangs: a busy machine runs the longest tests (three minutes alone beside a
  # full parallel run here) three times slower, and they still pass.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  # The load tests (thousands of sessions each, measured against time and memory) run one at a
  # time: two of them beside each other starve both.
  set(lock)
  if(T_LABELS STREQUAL "load")
    set(lock RESOURCE_LOCK nilvo_load)
  endif()
  # A parallel run starts the tests of higher COST first; a fresh tree has no times of its own yet,
  # so the multi-process tests and the few long programs go first and no half-minute test is left
  # to start last (the browser tests rank above these, the fuzz runs below).
  set(cost 0)
  if(T_LABELS STREQUAL "e2e" OR name MATCHES "^(${NILVO_LONG_TEST_PROGRAMS})$")
    set(cost 20)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ENVIRONMENT "${T_ENV}" COST ${cost} ${lock})
endfunction()

# nilvo_glob_module(<name> [TESTING] [DEPS ...] [PCH ...] [TEST_DEPS ...] [TEST_LABELS ...] [APART ...])
#   builds nilvo_<name> from every *.cpp / *.c of the module folder and of the SUBDIRS named,
#   and one test executable per <dir>/tests/*_test.cpp, named <name>_<file stem>, with the
#   module's test support (<dir>/tests/support/*.cpp). TESTING: a module whose test support other
#   modules use builds it once, as the library nilvo_<name>_testing (linked by its own tests
#   and by whoever needs it), instead of into each test. APART: sources (relative to the module
#   folder) compiled on their own, outside the unity batches: each keeps a file-local name that
#   another source of the module defines too, or trips one of GCC's flow warnings only beside
#   its neighbours.
function(nilvo_glob_module name)
  cmake_parse_arguments(G "TESTING" "" "DEPS;PCH;TEST_DEPS;TEST_LABELS;TEST_ENV;SUBDIRS;FUZZ_DEPS;APART" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d ${G_SUBDIRS})
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  set(srcs)
  set(tests)
  set(test_support)
  set(fuzzers)
  foreach(d ${dirs})
    file(GLOB f CONFIGURE_DEPENDS ${d}/fuzz/*_fuzz.cpp)
    list(APPEND fuzzers ${f})
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    file(GLOB t CONFIGURE_DEPENDS ${d}/tests/*_test.cpp)
    file(GLOB ts CONFIGURE_DEPENDS ${d}/tests/support/*.cpp)
    list(APPEND srcs ${s})
    list(APPEND tests ${t})
    list(APPEND test_support ${ts})
  endforeach()
  if(NOT srcs)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/empty_module.cpp "// module without sources yet\n")
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/empty_module.cpp)
  endif()
  nilvo_module(${name} SOURCES ${srcs} DEPS ${G_DEPS} PCH ${G_PCH})
  foreach(f ${G_APART})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      message(FATAL_ERROR "nilvo_glob_module(${name}): APART names ${f}, which is not there")
    endif()
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  set(test_deps nilvo_${name} ${G_TEST_DEPS})
  if(G_TESTING AND NILVO_BUILD_TESTS)
    add_library(nilvo_${name}_testing STATIC ${test_support})
    target_include_directories(nilvo_${name}_testing PUBLIC ${PROJECT_SOURCE_DIR})
    # The test support (hubs, daemons and servers run inside the tests, most over Asio) compiles
    # as the libraries do: the Asio precompiled header serves it too.
    target_compile_options(nilvo_${name}_testing PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${NILVO_WARNINGS} -pthread>)
    target_link_libraries(nilvo_${name}_testing PUBLIC ${test_deps} GTest::gmock GTest::gtest)
    nilvo_shared_pch(nilvo_asio_pch HEADERS <boost/asio.hpp> DEPS Boost::headers)
    target_precompile_headers(nilvo_${name}_testing REUSE_FROM nilvo_asio_pch)
    set(test_support)
    list(PREPEND test_deps nilvo_${name}_testing)
  endif()
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    nilvo_test(${name}_${stem} SOURCES ${t} ${test_support}
      DEPS ${test_deps} LABELS ${name} ${G_TEST_LABELS} ENV ${G_TEST_ENV})
  endforeach()
  foreach(f ${fuzzers})
    nilvo_fuzz(${name} ${f} DEPS nilvo_${name} ${G_FUZZ_DEPS})
  endforeach()
endfunction()

# nilvo_fuzz(<module> <source> [DEPS ...])
#   <dir>/fuzz/<stem>_fuzz.cpp is a libFuzzer target named fuzz_<module>_<stem>. Its seed corpus
#   is <dir>/fuzz/corpus/<stem>/ and its dictionary, when the format has keywords,
#   <dir>/fuzz/<stem>.dict. The fuzz preset builds the target (all of them: the `fuzzers`
#   target); a test build given NILVO_FUZZ_BUILD_DIR runs each briefly as a test.
function(nilvo_fuzz module src)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" stem ${stem})
  get_filename_component(dir ${src} DIRECTORY)
  set(target fuzz_${module}_${stem})
  if(NILVO_BUILD_FUZZ)
    add_executable(${target} EXCLUDE_FROM_ALL ${src})
    target_compile_options(${target} PRIVATE ${NILVO_WARNINGS})
    target_link_libraries(${target} PRIVATE ${F_DEPS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzzers ${target})
  endif()
  if(NILVO_BUILD_TESTS AND NILVO_FUZZ_BUILD_DIR)
    add_test(NAME fuzz.${module}_${stem}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/fuzz-run.sh ${NILVO_FUZZ_BUILD_DIR}/fuzz/${target}
              ${dir}/corpus/${stem} ${NILVO_FUZZ_SECONDS})
    set_tests_properties(fuzz.${module}_${stem} PROPERTIES
      LABELS fuzz TIMEOUT 300 COST 10 ENVIRONMENT "NILVO_FUZZ_DICT=${dir}/${stem}.dict")
  endif()
endfunction()
