#include "Lookup3Hash.h"

// lookup3.c, by Bob Jenkins, May 2006, Public Domain: hashlittle().
//
// The word-reading paths read through may_alias types (the bytes the caller
// hands over are not uint32_t objects), and the tails are read byte by byte
// as in the published VALGRIND variant, so the hash never reads past the
// end of the key. Both give the published hash values.

namespace {

typedef uint32_t __attribute__((may_alias)) lookup3_u32;
typedef uint16_t __attribute__((may_alias)) lookup3_u16;

inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c;  a ^= rot(c, 4);  c += b;
  b -= a;  b ^= rot(a, 6);  a += c;
  c -= b;  c ^= rot(b, 8);  b += a;
  a -= c;  a ^= rot(c, 16); c += b;
  b -= a;  b ^= rot(a, 19); a += c;
  c -= b;  c ^= rot(b, 4);  b += a;
}

inline void final_mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= rot(b, 14);
  a ^= c; a -= rot(c, 11);
  b ^= a; b -= rot(a, 25);
  c ^= b; c -= rot(b, 16);
  a ^= c; a -= rot(c, 4);
  b ^= a; b -= rot(a, 14);
  c ^= b; c -= rot(b, 24);
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool HASH_LITTLE_ENDIAN = true;
#else
constexpr bool HASH_LITTLE_ENDIAN = false;
#endif

}  // namespace

uint32_t hashlittle(const void* key, size_t length, uint32_t initval) {
  uint32_t a, b, c;  // internal state
  union {
    const void* ptr;
    size_t i;
  } u;  // needed for Mac Powerbook G4

  // Set up the internal state
  a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + initval;

  u.ptr = key;
  if (HASH_LITTLE_ENDIAN && ((u.i & 0x3) == 0)) {
    const lookup3_u32* k = static_cast<const lookup3_u32*>(key);  // read 32-bit chunks
    const uint8_t* k8;

    // all but last block: aligned reads and affect 32 bits of (a,b,c)
    while (length > 12) {
      a += k[0];
      b += k[1];
      c += k[2];
      mix(a, b, c);
      length -= 12;
      k += 3;
    }

    // handle the last (probably partial) block
    k8 = reinterpret_cast<const uint8_t*>(k);
    switch (length) {
      case 12: c += k[2]; b += k[1]; a += k[0]; break;
      case 11: c += static_cast<uint32_t>(k8[10]) << 16; [[fallthrough]];
      case 10: c += static_cast<uint32_t>(k8[9]) << 8; [[fallthrough]];
      case 9: c += k8[8]; [[fallthrough]];
      case 8: b += k[1]; a += k[0]; break;
      case 7: b += static_cast<uint32_t>(k8[6]) << 16; [[fallthrough]];
      case 6: b += static_cast<uint32_t>(k8[5]) << 8; [[fallthrough]];
      case 5: b += k8[4]; [[fallthrough]];
      case 4: a += k[0]; break;
      case 3: a += static_cast<uint32_t>(k8[2]) << 16; [[fallthrough]];
      case 2: a += static_cast<uint32_t>(k8[1]) << 8; [[fallthrough]];
      case 1: a += k8[0]; break;
      case 0: return c;  // zero length strings require no mixing
    }
  } else if (HASH_LITTLE_ENDIAN && ((u.i & 0x1) == 0)) {
    const lookup3_u16* k = static_cast<const lookup3_u16*>(key);  // read 16-bit chunks
    const uint8_t* k8;

    // all but last block: aligned reads and different mixing
    while (length > 12) {
      a += k[0] + (static_cast<uint32_t>(k[1]) << 16);
      b += k[2] + (static_cast<uint32_t>(k[3]) << 16);
      c += k[4] + (static_cast<uint32_t>(k[5]) << 16);
      mix(a, b, c);
      length -= 12;
      k += 6;
    }

    // handle the last (probably partial) block
    k8 = reinterpret_cast<const uint8_t*>(k);
    switch (length) {
      case 12:
        c += k[4] + (static_cast<uint32_t>(k[5]) << 16);
        b += k[2] + (static_cast<uint32_t>(k[3]) << 16);
        a += k[0] + (static_cast<uint32_t>(k[1]) << 16);
        break;
      case 11: c += static_cast<uint32_t>(k8[10]) << 16; [[fallthrough]];
      case 10:
        c += k[4];
        b += k[2] + (static_cast<uint32_t>(k[3]) << 16);
        a += k[0] + (static_cast<uint32_t>(k[1]) << 16);
        break;
      case 9: c += k8[8]; [[fallthrough]];
      case 8:
        b += k[2] + (static_cast<uint32_t>(k[3]) << 16);
        a += k[0] + (static_cast<uint32_t>(k[1]) << 16);
        break;
      case 7: b += static_cast<uint32_t>(k8[6]) << 16; [[fallthrough]];
      case 6:
        b += k[2];
        a += k[0] + (static_cast<uint32_t>(k[1]) << 16);
        break;
      case 5: b += k8[4]; [[fallthrough]];
      case 4: a += k[0] + (static_cast<uint32_t>(k[1]) << 16); break;
      case 3: a += static_cast<uint32_t>(k8[2]) << 16; [[fallthrough]];
      case 2: a += k[0]; break;
      case 1: a += k8[0]; break;
      case 0: return c;  // zero length requires no mixing
    }
  } else {  // need to read the key one byte at a time
    const uint8_t* k = static_cast<const uint8_t*>(key);

    // all but the last block: affect some 32 bits of (a,b,c)
    while (length > 12) {
      a += k[0];
      a += static_cast<uint32_t>(k[1]) << 8;
      a += static_cast<uint32_t>(k[2]) << 16;
      a += static_cast<uint32_t>(k[3]) << 24;
      b += k[4];
      b += static_cast<uint32_t>(k[5]) << 8;
      b += static_cast<uint32_t>(k[6]) << 16;
      b += static_cast<uint32_t>(k[7]) << 24;
      c += k[8];
      c += static_cast<uint32_t>(k[9]) << 8;
      c += static_cast<uint32_t>(k[10]) << 16;
      c += static_cast<uint32_t>(k[11]) << 24;
      mix(a, b, c);
      length -= 12;
      k += 12;
    }

    // last block: affect all 32 bits of (c)
    switch (length) {  // all the case statements fall through
      case 12: c += static_cast<uint32_t>(k[11]) << 24; [[fallthrough]];
      case 11: c += static_cast<uint32_t>(k[10]) << 16; [[fallthrough]];
      case 10: c += static_cast<uint32_t>(k[9]) << 8; [[fallthrough]];
      case 9: c += k[8]; [[fallthrough]];
      case 8: b += static_cast<uint32_t>(k[7]) << 24; [[fallthrough]];
      case 7: b += static_cast<uint32_t>(k[6]) << 16; [[fallthrough]];
      case 6: b += static_cast<uint32_t>(k[5]) << 8; [[fallthrough]];
      case 5: b += k[4]; [[fallthrough]];
      case 4: a += static_cast<uint32_t>(k[3]) << 24; [[fallthrough]];
      case 3: a += static_cast<uint32_t>(k[2]) << 16; [[fallthrough]];
      case 2: a += static_cast<uint32_t>(k[1]) << 8; [[fallthrough]];
      case 1: a += k[0]; break;
      case 0: return c;
    }
  }

  final_mix(a, b, c);
  return c;
}
