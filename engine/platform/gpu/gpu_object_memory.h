// Where the CPU GPU keeps its objects and their tables: in memory of its
// own, apart from the program's heap, as a driver keeps its own. The device
// stands in for the system's, whose allocations the program's count never
// sees; so a device made again after a removal, with everything on it,
// adds nothing to that count, as on the system it stands in for.
//
// Inside platform/gpu only; the engine creates objects through the
// creation calls and frees them with gpu_release.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "engine/platform/gpu/gpu_device.h"

namespace media::platform {

// Null when exhausted; free accepts null.
void* gpu_memory_allocate(std::size_t bytes, std::size_t alignment);
void gpu_memory_free(void* block);

template <typename T, typename... Args>
T* gpu_new(Args&&... args) {
  void* block = gpu_memory_allocate(sizeof(T), alignof(T));
  return block == nullptr ? nullptr : new (block) T{static_cast<Args&&>(args)...};
}

template <typename T>
void gpu_delete(T* object) {
  if (object == nullptr) return;
  object->~T();
  gpu_memory_free(object);
}

// Value-initialised tables of plain entries.
template <typename T>
T* gpu_new_array(std::size_t count) {
  static_assert(std::is_trivially_destructible_v<T>);
  if (count > SIZE_MAX / sizeof(T)) return nullptr;
  void* block = gpu_memory_allocate(count * sizeof(T), alignof(T));
  if (block == nullptr) return nullptr;
  T* table = static_cast<T*>(block);
  for (std::size_t i = 0; i < count; ++i) new (table + i) T{};
  return table;
}

template <typename T>
void gpu_delete_array(T* table) {
  gpu_memory_free(table);
}

// A device object with one reference, its creator's, in the device's memory.
template <typename T>
T* gpu_object_make(GpuObjectType type, void (*destroy)(GpuObject*)) {
  T* t = gpu_new<T>();
  if (t == nullptr) return nullptr;
  t->object.references.store(1, std::memory_order_relaxed);
  t->object.type = type;
  t->object.destroy = destroy;
  return t;
}

}  // namespace media::platform
