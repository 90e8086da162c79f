// The sanitized launcher's own defaults: the sanitizer runtime asks for them before it reads
// UBSAN_OPTIONS, so a launcher started by hand behaves as the one the tests start.

extern "C" const char* __ubsan_default_options() {
    // The one known false report, inside WebKit's JavaScript engine (see the file); every other
    // undefined behaviour still stops the process.
    return "suppressions=" CORVESTA_UBSAN_SUPPRESSIONS;
}
