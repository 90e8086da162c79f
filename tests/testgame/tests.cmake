# The test game: a Java main class that prints its arguments and exits with a chosen code.
find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
set(CV_TESTGAME_DIR ${CMAKE_BINARY_DIR}/testgame)
set(CV_TESTGAME_JAR ${CV_TESTGAME_DIR}/testgame.jar)
add_custom_command(
  OUTPUT ${CV_TESTGAME_JAR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CV_TESTGAME_DIR}/classes
  COMMAND ${Java_JAVAC_EXECUTABLE} -nowarn -d ${CV_TESTGAME_DIR}/classes ${CMAKE_CURRENT_LIST_DIR}/TestGame.java
  COMMAND ${Java_JAR_EXECUTABLE} cf ${CV_TESTGAME_JAR} -C ${CV_TESTGAME_DIR}/classes .
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/TestGame.java
  COMMENT "Building the test game jar")
add_custom_target(testgame DEPENDS ${CV_TESTGAME_JAR})
add_dependencies(unit_tests testgame)
add_dependencies(integration_tests testgame)
target_compile_definitions(corvesta_test_support PUBLIC CORVESTA_TESTGAME_JAR="${CV_TESTGAME_JAR}"
                                                         CORVESTA_JAVA="${Java_JAVA_EXECUTABLE}")
