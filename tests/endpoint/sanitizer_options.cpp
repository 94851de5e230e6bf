// LeakSanitizer of this toolchain misreads the dynamic TLS block of a library
// loaded at run time (the endpoint and core copies here) and crashes at exit.
// Their thread-local texts hold no heap pointers: leave TLS out of the roots.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
    return "use_tls=0";
}
