/*
 * Computes MD5 digests of NUL-terminated texts with a self-contained RFC 1321 core. CalcMD5 runs
 * Md5Init, one Md5Update over the whole text and Md5Final, then renders the 16 digest bytes as 32
 * lower-case hex digits. The context carries the running bit count, the four chaining words and a
 * partly filled 64-byte block. Md5Update fills that block and hands each full block to
 * Md5Transform. Md5Final pads, appends the length and encodes the state. The getters return null
 * until a digest has been made, and a null text clears validity, so an older digest is never
 * reported for a newer text.
 */
#include "CMD5.h"

#include <cstring>

namespace {

// The RFC 1321 reference structure: four state words, a 64-bit bit count as
// two 32-bit words (low word first) and a 64-byte input block.
struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];
  unsigned char buffer[64];
};

// Rotation counts, four per round, passed as s to FF, GG, HH and II; all lie in 4..23.
constexpr int S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr int S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr int S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr int S41 = 6, S42 = 10, S43 = 15, S44 = 21;

// One 0x80 byte followed by zeros; Md5Final feeds between 1 and 64 bytes of it.
const unsigned char kPadding[64] = {0x80};

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
// n must be 1..31, or x >> (32 - n) would shift by the full width; the S constants keep it in
// range.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One step adds the round function, a message word and a constant to a, rotates, then adds b; the
// callers rotate the roles of a, b, c and d from one step to the next.
inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a += F(b, c, d) + x + ac;
  a = RotateLeft(a, s) + b;
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a += G(b, c, d) + x + ac;
  a = RotateLeft(a, s) + b;
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a += H(b, c, d) + x + ac;
  a = RotateLeft(a, s) + b;
}
inline void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a += I(b, c, d) + x + ac;
  a = RotateLeft(a, s) + b;
}

// Little-endian words to bytes.
void Encode(unsigned char* output, const uint32_t* input, size_t len) {
  // len must be a multiple of 4. Each word gives four bytes, least significant first: 0x67452301
  // becomes 01 23 45 67.
  for (size_t i = 0, j = 0; j < len; i++, j += 4) {
    output[j] = static_cast<unsigned char>(input[i] & 0xff);
    output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
    output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
    output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
  }
}

// Bytes to little-endian words.
void Decode(uint32_t* output, const unsigned char* input, size_t len) {
  for (size_t i = 0, j = 0; j < len; i++, j += 4) {
    output[i] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                (static_cast<uint32_t>(input[j + 2]) << 16) | (static_cast<uint32_t>(input[j + 3]) << 24);
  }
}

// Processes one 64-byte block: 16 words are decoded, then 64 steps in four rounds, each round with
// its own function and word order.
void Md5Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
  Decode(x, block, 64);

  // Round 1
  FF(a, b, c, d, x[0], S11, 0xd76aa478);
  FF(d, a, b, c, x[1], S12, 0xe8c7b756);
  FF(c, d, a, b, x[2], S13, 0x242070db);
  FF(b, c, d, a, x[3], S14, 0xc1bdceee);
  FF(a, b, c, d, x[4], S11, 0xf57c0faf);
  FF(d, a, b, c, x[5], S12, 0x4787c62a);
  FF(c, d, a, b, x[6], S13, 0xa8304613);
  FF(b, c, d, a, x[7], S14, 0xfd469501);
  FF(a, b, c, d, x[8], S11, 0x698098d8);
  FF(d, a, b, c, x[9], S12, 0x8b44f7af);
  FF(c, d, a, b, x[10], S13, 0xffff5bb1);
  FF(b, c, d, a, x[11], S14, 0x895cd7be);
  FF(a, b, c, d, x[12], S11, 0x6b901122);
  FF(d, a, b, c, x[13], S12, 0xfd987193);
  FF(c, d, a, b, x[14], S13, 0xa679438e);
  FF(b, c, d, a, x[15], S14, 0x49b40821);

  // Round 2
  GG(a, b, c, d, x[1], S21, 0xf61e2562);
  GG(d, a, b, c, x[6], S22, 0xc040b340);
  GG(c, d, a, b, x[11], S23, 0x265e5a51);
  GG(b, c, d, a, x[0], S24, 0xe9b6c7aa);
  GG(a, b, c, d, x[5], S21, 0xd62f105d);
  GG(d, a, b, c, x[10], S22, 0x02441453);
  GG(c, d, a, b, x[15], S23, 0xd8a1e681);
  GG(b, c, d, a, x[4], S24, 0xe7d3fbc8);
  GG(a, b, c, d, x[9], S21, 0x21e1cde6);
  GG(d, a, b, c, x[14], S22, 0xc33707d6);
  GG(c, d, a, b, x[3], S23, 0xf4d50d87);
  GG(b, c, d, a, x[8], S24, 0x455a14ed);
  GG(a, b, c, d, x[13], S21, 0xa9e3e905);
  GG(d, a, b, c, x[2], S22, 0xfcefa3f8);
  GG(c, d, a, b, x[7], S23, 0x676f02d9);
  GG(b, c, d, a, x[12], S24, 0x8d2a4c8a);

  // Round 3
  HH(a, b, c, d, x[5], S31, 0xfffa3942);
  HH(d, a, b, c, x[8], S32, 0x8771f681);
  HH(c, d, a, b, x[11], S33, 0x6d9d6122);
  HH(b, c, d, a, x[14], S34, 0xfde5380c);
  HH(a, b, c, d, x[1], S31, 0xa4beea44);
  HH(d, a, b, c, x[4], S32, 0x4bdecfa9);
  HH(c, d, a, b, x[7], S33, 0xf6bb4b60);
  HH(b, c, d, a, x[10], S34, 0xbebfbc70);
  HH(a, b, c, d, x[13], S31, 0x289b7ec6);
  HH(d, a, b, c, x[0], S32, 0xeaa127fa);
  HH(c, d, a, b, x[3], S33, 0xd4ef3085);
  HH(b, c, d, a, x[6], S34, 0x04881d05);
  HH(a, b, c, d, x[9], S31, 0xd9d4d039);
  HH(d, a, b, c, x[12], S32, 0xe6db99e5);
  HH(c, d, a, b, x[15], S33, 0x1fa27cf8);
  HH(b, c, d, a, x[2], S34, 0xc4ac5665);

  // Round 4
  II(a, b, c, d, x[0], S41, 0xf4292244);
  II(d, a, b, c, x[7], S42, 0x432aff97);
  II(c, d, a, b, x[14], S43, 0xab9423a7);
  II(b, c, d, a, x[5], S44, 0xfc93a039);
  II(a, b, c, d, x[12], S41, 0x655b59c3);
  II(d, a, b, c, x[3], S42, 0x8f0ccc92);
  II(c, d, a, b, x[10], S43, 0xffeff47d);
  II(b, c, d, a, x[1], S44, 0x85845dd1);
  II(a, b, c, d, x[8], S41, 0x6fa87e4f);
  II(d, a, b, c, x[15], S42, 0xfe2ce6e0);
  II(c, d, a, b, x[6], S43, 0xa3014314);
  II(b, c, d, a, x[13], S44, 0x4e0811a1);
  II(a, b, c, d, x[4], S41, 0xf7537e82);
  II(d, a, b, c, x[11], S42, 0xbd3af235);
  II(c, d, a, b, x[2], S43, 0x2ad7d2bb);
  II(b, c, d, a, x[9], S44, 0xeb86d391);

  // Adding instead of replacing chains the blocks, so the digest depends on every earlier block.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;

  // The message words may hold secrets (the password digest starts here).
  memset(x, 0, sizeof(x));
}

void Md5Init(Md5Context* ctx) {
  // A zero bit count means the block buffer holds no waiting bytes.
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void Md5Update(Md5Context* ctx, const unsigned char* input, size_t inputLen) {
  // Bytes already waiting in ctx->buffer, from the bit count: after 70 bytes count[0] is 560, and
  // 560 / 8 mod 64 gives 6.
  size_t index = (ctx->count[0] >> 3) & 0x3F;

  // Bit count, modulo 2^64, kept as two 32-bit words.
  const uint32_t lowBits = static_cast<uint32_t>(inputLen << 3);
  ctx->count[0] += lowBits;
  if (ctx->count[0] < lowBits) ctx->count[1]++;
  ctx->count[1] += static_cast<uint32_t>(inputLen >> 29);

  const size_t partLen = 64 - index;
  size_t i = 0;
  // When the input completes the waiting block, that block is transformed first, then whole blocks
  // straight from the input, and only the rest is copied. With index 6 and 200 input bytes: 58
  // bytes complete the block, blocks start at 58 and 122, and the last 14 bytes go to buffer[0].
  if (inputLen >= partLen) {
    memcpy(&ctx->buffer[index], input, partLen);
    Md5Transform(ctx->state, ctx->buffer);
    for (i = partLen; i + 63 < inputLen; i += 64) Md5Transform(ctx->state, &input[i]);
    index = 0;
  }
  if (inputLen > i) memcpy(&ctx->buffer[index], &input[i], inputLen - i);
}

void Md5Final(unsigned char digest[16], Md5Context* ctx) {
  unsigned char bits[8];
  // Captured before padding, because the padding calls below raise the count.
  Encode(bits, ctx->count, 8);

  // Pad to 56 bytes modulo 64, then append the length.
  const size_t index = (ctx->count[0] >> 3) & 0x3f;
  // Pads so that the 8 length bytes close a block: index 10 gives 46 bytes, reaching 56; index 60
  // gives 60 bytes, reaching 120, which is 64 + 56. At least one byte is always padded.
  const size_t padLen = (index < 56) ? (56 - index) : (120 - index);
  Md5Update(ctx, kPadding, padLen);
  Md5Update(ctx, bits, 8);

  Encode(digest, ctx->state, 16);
  // Leaves no state words or input bytes in the caller's context.
  memset(ctx, 0, sizeof(*ctx));
}

}  // namespace

// Zeroed digest and hex text; the getters return null until CalcMD5 succeeds.
CMD5::CMD5() : m_bValid(false), m_Digest{}, m_szHex{}, m_pInput(nullptr) {}

CMD5::CMD5(const char* text) : CMD5() { CalcMD5(text); }

CMD5::~CMD5() = default;

void CMD5::CalcMD5(const char* text) {
  if (text == nullptr) {
    // Nothing to digest: an earlier digest must not be taken for this text's.
    m_bValid = false;
    m_pInput = nullptr;
    m_szHex[0] = '\0';
    return;
  }
  // Only the pointer is kept; the text is not copied.
  m_pInput = text;

  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, reinterpret_cast<const unsigned char*>(text), strlen(text));
  Md5Final(m_Digest, &ctx);

  // High nibble first, so the byte 0xa5 becomes "a5".
  static const char kHexDigits[] = "0123456789abcdef";
  for (int i = 0; i < kDigestLen; i++) {
    m_szHex[2 * i] = kHexDigits[m_Digest[i] >> 4];
    m_szHex[2 * i + 1] = kHexDigits[m_Digest[i] & 0x0f];
  }
  m_szHex[kHexLen] = '\0';
  m_bValid = true;
}

const char* CMD5::GetHexDigest() const { return m_bValid ? m_szHex : nullptr; }

const unsigned char* CMD5::GetDigest() const { return m_bValid ? m_Digest : nullptr; }
