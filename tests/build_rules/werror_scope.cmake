# Warnings stop the preset builds only: a tree configured without a preset, as a packager may,
# compiles with warnings left as warnings. Run with -DSOURCE=<tree> -DBUILT=<this build> -DSCRATCH=<dir>.
file(READ ${BUILT}/compile_commands.json built)
if(NOT built MATCHES " -Werror ")
  message(FATAL_ERROR "the preset build compiles without -Werror")
endif()
file(REMOVE_RECURSE ${SCRATCH})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH} -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
          -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DCORVESTA_BUILD_TESTS=OFF -DCORVESTA_BUILD_GUI=OFF
  RESULT_VARIABLE configured OUTPUT_QUIET)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "a tree without a preset does not configure")
endif()
file(READ ${SCRATCH}/compile_commands.json plain)
file(REMOVE_RECURSE ${SCRATCH})
if(plain MATCHES "-Werror")
  message(FATAL_ERROR "a tree without a preset compiles with -Werror")
endif()
if(NOT plain MATCHES " -Wall -Wextra ")
  message(FATAL_ERROR "a tree without a preset compiles without the warnings")
endif()
