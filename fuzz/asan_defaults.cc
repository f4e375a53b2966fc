// The AddressSanitizer settings every fuzz target starts with; ASAN_OPTIONS still overrides
// them. Recording each allocation's full stack (30 frames, unwound and stored in the stack
// depot) costs more per input than the code under test in the JSON-reading targets. A report
// still shows the faulting access in full; replay a reproducer with
// ASAN_OPTIONS=malloc_context_size=30 to see where its memory was allocated and freed.
extern "C" const char* __asan_default_options();

extern "C" const char* __asan_default_options() { return "malloc_context_size=2"; }
