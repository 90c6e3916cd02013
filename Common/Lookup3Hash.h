// Bob Jenkins' lookup3 hashlittle (public domain, 2006).
#ifndef MESHWAVE_LOOKUP3HASH_H
#define MESHWAVE_LOOKUP3HASH_H

#include <cstddef>
#include <cstdint>

uint32_t hashlittle(const void* key, size_t length, uint32_t initval);

#endif
