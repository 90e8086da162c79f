# The web site's sign-in page (host and path) that a timed-out browser sign-in points the player to.
set(CORVESTA_SITE_LOGIN_PAGE "corvesta.net/login" CACHE STRING
  "Sign-in page of the network's web site, host and path without scheme")
# Only the file that names it is rebuilt when it changes.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/commands/account/browser_login.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS CORVESTA_SITE_LOGIN_PAGE="${CORVESTA_SITE_LOGIN_PAGE}")
