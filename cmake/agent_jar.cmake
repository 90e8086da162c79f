# The login agent jar the launcher ships as resources/authlib-injector.jar, and its pinned
# SHA-256, computed at build time from the jar that is shipped.
#   CORVESTA_AGENT_JAR: the jar to ship. Left empty, a build with tests ships the tiny test agent
#   of tests/agent; a build without tests ships none (the launch then reports the missing file).
set(CORVESTA_AGENT_JAR "" CACHE FILEPATH "Agent jar shipped as resources/authlib-injector.jar")

set(CV_AGENT_OUT_JAR ${CMAKE_BINARY_DIR}/bin/resources/authlib-injector.jar)
set(CV_AGENT_DIGEST_CPP ${CMAKE_BINARY_DIR}/generated/agent_jar_digest.cpp)
set(CV_AGENT_SOURCE "")

if(CORVESTA_AGENT_JAR)
  set(CV_AGENT_SOURCE ${CORVESTA_AGENT_JAR})
elseif(CORVESTA_BUILD_TESTS)
  find_package(Java 17 REQUIRED COMPONENTS Development)
  set(CV_TEST_AGENT_DIR ${CMAKE_BINARY_DIR}/test-agent)
  set(CV_AGENT_SOURCE ${CV_TEST_AGENT_DIR}/authlib-injector.jar)
  add_custom_command(
    OUTPUT ${CV_AGENT_SOURCE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CV_TEST_AGENT_DIR}/classes
    COMMAND ${Java_JAVAC_EXECUTABLE} -nowarn -d ${CV_TEST_AGENT_DIR}/classes
            ${CMAKE_SOURCE_DIR}/tests/agent/TestAgent.java
    COMMAND ${Java_JAR_EXECUTABLE} cfm ${CV_AGENT_SOURCE} ${CMAKE_SOURCE_DIR}/tests/agent/MANIFEST.MF
            -C ${CV_TEST_AGENT_DIR}/classes .
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/agent/TestAgent.java ${CMAKE_SOURCE_DIR}/tests/agent/MANIFEST.MF
    COMMENT "Building the test agent jar")
endif()

if(CV_AGENT_SOURCE)
  add_custom_command(
    OUTPUT ${CV_AGENT_OUT_JAR} ${CV_AGENT_DIGEST_CPP}
    COMMAND ${CMAKE_COMMAND} -DJAR=${CV_AGENT_SOURCE} -DOUT_JAR=${CV_AGENT_OUT_JAR} -DOUT_CPP=${CV_AGENT_DIGEST_CPP}
            -P ${CMAKE_SOURCE_DIR}/cmake/scripts/agent_jar_digest.cmake
    DEPENDS ${CV_AGENT_SOURCE} ${CMAKE_SOURCE_DIR}/cmake/scripts/agent_jar_digest.cmake
    COMMENT "Pinning the shipped agent jar")
else()
  file(WRITE ${CV_AGENT_DIGEST_CPP}.in
       "// Generated: no agent jar is shipped with this build.\n#include <string_view>\nnamespace corvesta::launch {\nstd::string_view pinned_agent_jar_sha256() { return {}; }\n}\n")
  configure_file(${CV_AGENT_DIGEST_CPP}.in ${CV_AGENT_DIGEST_CPP} COPYONLY)
endif()
target_sources(corvesta_core PRIVATE ${CV_AGENT_DIGEST_CPP})
