# The constant whose SHA-256 keys the request signature of sign-in requests. It must equal the
# value the account service checks signatures with; release builds pass the service's value
# with -DCORVESTA_LOGIN_SIGNING_CONSTANT=<96 lower-case hexadecimal digits>. The default is a
# development value for local and test backends.
set(CORVESTA_LOGIN_SIGNING_CONSTANT
  "84cf661462e3ee82ff787416a11d4a3576aa49f7b5500ce69e51f7d6725af75facd3c70111337e963e94817e3733071a"
  CACHE STRING "Request-signature constant of sign-in requests (96 lower-case hexadecimal digits)")
if(NOT CORVESTA_LOGIN_SIGNING_CONSTANT MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "CORVESTA_LOGIN_SIGNING_CONSTANT must be lower-case hexadecimal digits")
endif()
string(LENGTH "${CORVESTA_LOGIN_SIGNING_CONSTANT}" _cv_signing_len)
if(NOT _cv_signing_len EQUAL 96)
  message(FATAL_ERROR "CORVESTA_LOGIN_SIGNING_CONSTANT must be 96 characters long, not ${_cv_signing_len}")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/login_signing_constant.hpp CONTENT
"// Generated from the CORVESTA_LOGIN_SIGNING_CONSTANT build setting.
#pragma once
#define CORVESTA_LOGIN_SIGNING_CONSTANT \"${CORVESTA_LOGIN_SIGNING_CONSTANT}\"
")
