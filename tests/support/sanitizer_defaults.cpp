// The dynamic loader keeps small records for libraries loaded at run time and
// never unloaded (the core is linked nodelete); they are not our leaks.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:_dl_map_object_deps\nleak:_dl_new_object\nleak:_dl_check_map_versions\n";
}

// GCC 12's AddressSanitizer guesses the size of a dynamic TLS block from a
// header that glibc 2.36 no longer writes (it allocates those blocks with
// malloc), and the leak check at exit then reads an address made of heap
// bytes. Whether that faults depends only on the heap's layout. Without the
// __tls_get_addr interception the static TLS is still scanned; the libraries
// loaded at run time keep no heap pointers in thread-local storage.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
