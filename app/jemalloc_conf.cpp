// jemalloc's settings for the programs linked with it (mirvak_program's
// JEMALLOC), read by jemalloc when the process starts. MALLOC_CONF in the
// environment still overrides them.
//
// background_thread: freed pages are given back to the kernel by
// jemalloc's own threads once they have decayed (10 s unused), also while
// the daemon is idle. Without them, pages are returned only as a side
// effect of later allocations on the same arena, and an idle daemon kept
// some 20-35 MB more resident after a burst of reads than with the C
// library's allocator; with them it falls back to the same size within a
// minute, at no measurable cost to the reads (docs/performance.md).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}
