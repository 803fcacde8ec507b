// Sanitizer settings that every test binary carries, however it is run.
// Allocation failures are among the behaviours the suites check, so under a
// sanitizer an allocator that cannot serve a request returns null, as it does
// without one, instead of ending the process. Settings given in the
// environment still win; without a sanitizer nothing calls these.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
