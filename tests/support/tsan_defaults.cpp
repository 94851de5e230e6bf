// The loader gives a thread the thread-local blocks of libraries loaded at run
// time (the core, QVAPI) and frees them when the thread ends, under a lock of
// its own that ThreadSanitizer does not see; with many short threads it then
// reports the loader's bookkeeping of one thread against another's.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:_dl_deallocate_tls\nrace:allocate_dtv_entry\n";
}
