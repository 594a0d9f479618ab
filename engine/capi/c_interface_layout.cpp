// Pins every public record of velio.h to its fixed layout in the engine's own
// build: hosts compiled against any earlier header keep working only while
// these hold. The same table is checked from C99 by the capi tests.
#include <cstddef>

#include "velio/velio.h"

#define VELIO_LAYOUT_SIZE(type, bytes) static_assert(sizeof(type) == (bytes), #type " size");
#define VELIO_LAYOUT_FIELD(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " offset");
#include "engine/capi/c_interface_layout.inc"
#undef VELIO_LAYOUT_SIZE
#undef VELIO_LAYOUT_FIELD
