/* The library's objects all come from the engine's area archives; a shared
 * library target still needs one source of its own. */
typedef int velio_library_anchor;
