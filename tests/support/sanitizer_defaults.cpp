// The dynamic loader keeps small records for libraries loaded at run time and
// never unloaded (the core is linked nodelete); they are not our leaks.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:_dl_map_object_deps\nleak:_dl_new_object\nleak:_dl_check_map_versions\n";
}
