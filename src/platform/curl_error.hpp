// The kind of a failed curl transfer, shared by the single and the multi client; any thread.
#pragma once

#include <curl/curl.h>

#include "platform/http.hpp"

namespace corvesta::http {

ErrorKind classify(CURLcode c);

}  // namespace corvesta::http
