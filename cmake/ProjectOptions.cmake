# Warning and sanitizer settings for the project's own targets.
# Third-party headers come in as system headers, so -Werror only judges our code.

add_library(velotrim_options INTERFACE)
target_compile_options(velotrim_options INTERFACE -Wall -Wextra -Wpedantic)
if(VELOTRIM_WERROR)
  target_compile_options(velotrim_options INTERFACE -Werror)
  # GCC 12's optimiser reports overlapping or out-of-bounds copies inside the standard library's
  # own string and vector code once inlined at -O2 and above (`"text" + std::string`, a vector
  # insert after a push_back): known false positives. They stay warnings in optimised builds;
  # the sanitizer build the tests run catches real out-of-bounds accesses.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(velotrim_options INTERFACE -Wno-error=restrict -Wno-error=array-bounds)
  endif()
endif()

# Unity builds: each target's sources are compiled a batch at a time as one source, so the
# headers they share (Qt, Boost, GoogleTest, OpenCV) are parsed and their inline code generated
# once per batch rather than once per source: a full build takes about half the processor time.
# A source's own file-local names must therefore differ from those of its target's other sources,
# and each source must still compile alone. On unless CMAKE_UNITY_BUILD is given:
# -DCMAKE_UNITY_BUILD=OFF compiles every source alone (scripts/test does so for the program).
set(CMAKE_UNITY_BUILD ON CACHE BOOL "Compile each target's sources in batches")
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8 CACHE STRING "Sources per unity batch (0: a whole target)")
# GCC's -Wsubobject-linkage flags a class, defined in a file other than the one compiled, with a
# base or member from an anonymous namespace: in a batch every source is such a file. It stays on
# for every target except, in batches only, those whose classes must take such members: the test
# code (GoogleTest's test classes derive from fixtures in their sources' anonymous namespaces; the
# targets under tests/, see velotrim_target_options) and the targets with coroutines (GCC 12
# counts a coroutine's frame, which holds its locals, as such a class). Without batches every
# target keeps it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(velotrim_options INTERFACE
    $<$<AND:$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>,$<BOOL:$<TARGET_PROPERTY:VELOTRIM_BATCHES_ALLOW_ANONYMOUS_MEMBERS>>>:-Wno-subobject-linkage>)
endif()

# The sanitizer flags, kept here once: the install test hands them to the project it builds
# against the installed library, whose objects need the same runtime.
set(VELOTRIM_SANITIZE_COMPILE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
set(VELOTRIM_SANITIZE_LINK_FLAGS -fsanitize=address,undefined)
if(VELOTRIM_SANITIZE)
  # Applied globally so that every object, including tests and benchmarks, is instrumented.
  add_compile_options(${VELOTRIM_SANITIZE_COMPILE_FLAGS})
  add_link_options(${VELOTRIM_SANITIZE_LINK_FLAGS})
endif()

# Adds our warning set to a target of the project.
function(velotrim_target_options target)
  target_link_libraries(${target} PRIVATE velotrim_options)
  get_target_property(source_dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source_dir}")
  if(relative MATCHES "^tests(/|$)")
    set_target_properties(${target} PROPERTIES VELOTRIM_BATCHES_ALLOW_ANONYMOUS_MEMBERS ON)
  endif()
endfunction()
