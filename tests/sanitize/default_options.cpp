// Sanitizer settings built into the sanitizer build, since the tests run the program with an
// environment of their own.
//
// A finding ends the run with status 86, which no reply of the program uses. Leaks are reported: a
// request ends through exit from wherever it stands, and what is still reachable then is no leak.
extern "C" const char* __asan_default_options() {
    return "exitcode=86:abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1:"
           "check_initialization_order=1:detect_leaks=1";
}

extern "C" const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1:exitcode=86";
}

extern "C" const char* __lsan_default_options() {
    return "exitcode=86";
}
