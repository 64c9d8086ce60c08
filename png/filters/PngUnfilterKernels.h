#pragma once

// The row unfilters behind PngUnfilter.h, written once for every level:
// PngUnfilterSse2.cpp and PngUnfilterSse41.cpp each compile them with their
// level's instruction set (kSse41 below) and hand out their own copies, so
// that no instruction of a higher level reaches a function of a lower one.
// Everything here has internal linkage for that reason; include it only there.
//
// What each filter asks of a vector unit:
// - Up has no dependency between bytes: libpng's own loop, which the
//   compiler vectorises, is as fast, and stays.
// - Sub is a running sum of pixels; for pixels of 1, 2, 4 and 8 bytes a
//   16-byte block takes it in log steps (add the block shifted by one pixel,
//   then two, ...), plus the last pixel of the block before, broadcast. 3- and
//   6-byte pixels do not tile 16 bytes: one pixel at a time, each byte in its
//   own lane.
// - Average and Paeth need the pixel to the left, finished, before the next
//   one: for pixels of 3 bytes and more one pixel per step, its bytes side by
//   side in lanes (but Average of 6-byte pixels, where libpng's six byte-wide
//   chains are as fast); for 1 and 2 bytes a lane-wide step buys nothing, and
//   plain code that keeps the left pixel in a register (libpng's reads it
//   back from the row just written) is what pays.

#include <png.h>

#include <cstdlib>
#include <cstring>

#include "PngUnfilterLevels.h"

#if defined(__x86_64__)
#define NIVELLUM_UNFILTER_X86 1
#include <immintrin.h>
#endif

namespace nivellum::pngfilters {
namespace {

#ifdef __SSE4_1__
constexpr bool kSse41 = true;
#else
constexpr bool kSse41 = false;
#endif

#ifdef NIVELLUM_UNFILTER_X86

using u8 = std::uint8_t;

// The formulas themselves, byte by byte, for what a vector loop leaves over
// at a row's end: bytes from `start` on, the ones before already done.
void FinishRow(Filter filter, unsigned bpp, std::size_t start, std::size_t n, u8* row,
               const u8* prior) {
  for (std::size_t i = start; i < n; ++i) {
    const unsigned a = i >= bpp ? row[i - bpp] : 0;
    const unsigned b = prior[i];
    const unsigned c = i >= bpp ? prior[i - bpp] : 0;
    unsigned predictor = 0;
    switch (filter) {
      case Filter::kSub: predictor = a; break;
      case Filter::kUp: predictor = b; break;
      case Filter::kAverage: predictor = (a + b) >> 1; break;
      case Filter::kPaeth: {
        const int pa = std::abs(static_cast<int>(b) - static_cast<int>(c));
        const int pb = std::abs(static_cast<int>(a) - static_cast<int>(c));
        const int pc = std::abs(static_cast<int>(a + b) - 2 * static_cast<int>(c));
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        break;
      }
    }
    row[i] = static_cast<u8>(row[i] + predictor);
  }
}

// Average and Paeth for 1- and 2-byte pixels, the left pixel's bytes kept in
// registers: each byte waits only on the one bpp before it.
template <unsigned Bpp>
void AverageNarrow(std::size_t n, u8* row, const u8* prior) {
  unsigned a[Bpp];
  std::size_t i = 0;
  for (; i < Bpp && i < n; ++i) {
    row[i] = static_cast<u8>(row[i] + (prior[i] >> 1));
    a[i] = row[i];
  }
  for (; i + Bpp <= n; i += Bpp)
    for (unsigned k = 0; k < Bpp; ++k) {
      a[k] = (row[i + k] + ((a[k] + prior[i + k]) >> 1)) & 0xFFu;
      row[i + k] = static_cast<u8>(a[k]);
    }
  FinishRow(Filter::kAverage, Bpp, i, n, row, prior);
}

inline unsigned PaethPredictor(unsigned a, unsigned b, unsigned c) {
  const int p = static_cast<int>(b) - static_cast<int>(c);
  const int q = static_cast<int>(a) - static_cast<int>(c);
  const int pa = p < 0 ? -p : p;
  const int pb = q < 0 ? -q : q;
  const int pc = p + q < 0 ? -(p + q) : p + q;
  const unsigned bc = pb <= pc ? b : c;
  return pa <= pb && pa <= pc ? a : bc;
}

template <unsigned Bpp>
void PaethNarrow(std::size_t n, u8* row, const u8* prior) {
  unsigned a[Bpp], c[Bpp];
  std::size_t i = 0;
  for (; i < Bpp && i < n; ++i) {
    row[i] = static_cast<u8>(row[i] + prior[i]);
    a[i] = row[i];
    c[i] = prior[i];
  }
  for (; i + Bpp <= n; i += Bpp)
    for (unsigned k = 0; k < Bpp; ++k) {
      const unsigned b = prior[i + k];
      a[k] = (row[i + k] + PaethPredictor(a[k], b, c[k])) & 0xFFu;
      c[k] = b;
      row[i + k] = static_cast<u8>(a[k]);
    }
  FinishRow(Filter::kPaeth, Bpp, i, n, row, prior);
}

// One pixel of Bpp bytes into the low lanes. Wide: the load may take the
// bytes up to the next 4 or 8 (the caller knows they are in the row), which
// keeps 3- and 6-byte pixels to one load; the lanes beyond the pixel carry
// whatever they get and are never stored. Otherwise never a byte beyond the
// pixel. Neither goes through memory of its own: a load that spans smaller
// stores waits for them.
template <unsigned Bpp>
constexpr std::size_t kWide = Bpp <= 4 ? 4 : 8;

template <unsigned Bpp, bool Wide>
inline __m128i LoadPixel(const u8* p) {
  if constexpr (Bpp == 8 || (Wide && Bpp > 4)) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else if constexpr (Bpp == 4 || Wide) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
  } else if constexpr (Bpp == 3) {
    return _mm_cvtsi32_si128(p[0] | p[1] << 8 | p[2] << 16);
  } else {
    static_assert(Bpp == 6);
    std::int32_t low;
    std::uint16_t high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + 4, 2);
    return _mm_set_epi32(0, 0, high, low);
  }
}

template <unsigned Bpp>
inline void StorePixel(u8* p, __m128i x) {
  if constexpr (Bpp == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), x);
  } else if constexpr (Bpp == 4) {
    const std::int32_t v = _mm_cvtsi128_si32(x);
    std::memcpy(p, &v, 4);
  } else if constexpr (Bpp == 3) {
    const auto v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
    const auto low = static_cast<std::uint16_t>(v);
    std::memcpy(p, &low, 2);
    p[2] = static_cast<u8>(v >> 16);
  } else {
    static_assert(Bpp == 6);
    const std::int32_t low = _mm_cvtsi128_si32(x);
    const auto high = static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm_srli_si128(x, 4)));
    std::memcpy(p, &low, 4);
    std::memcpy(p + 4, &high, 2);
  }
}

// The block's last pixel in every pixel's place.
template <unsigned Bpp>
inline __m128i BroadcastLastPixel(__m128i x) {
  if constexpr (Bpp == 8) {
    return _mm_shuffle_epi32(x, 0xEE);
  } else if constexpr (Bpp == 4) {
    return _mm_shuffle_epi32(x, 0xFF);
  } else if constexpr (kSse41) {
    return _mm_shuffle_epi8(x, Bpp == 1 ? _mm_set1_epi8(15) : _mm_set1_epi16(0x0F0E));
  } else if constexpr (Bpp == 2) {
    return _mm_shuffle_epi32(_mm_shufflehi_epi16(x, 0xFF), 0xFF);
  } else {
    return _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_unpackhi_epi8(x, x), 0xFF), 0xFF);
  }
}

// Sub for pixels that tile 16 bytes: a running sum in log steps.
template <unsigned Bpp>
void SubBlocks(std::size_t n, u8* row, const u8* prior) {
  __m128i carry = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    if constexpr (Bpp <= 1) x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
    if constexpr (Bpp <= 2) x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
    if constexpr (Bpp <= 4) x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi8(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), x);
    carry = BroadcastLastPixel<Bpp>(x);
  }
  FinishRow(Filter::kSub, Bpp, i, n, row, prior);
}

// Sub, one pixel at a time (3- and 6-byte pixels).
template <unsigned Bpp>
void SubPixels(std::size_t n, u8* row, const u8* prior) {
  __m128i a = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + kWide<Bpp> <= n; i += Bpp) {
    a = _mm_add_epi8(a, LoadPixel<Bpp, true>(row + i));
    StorePixel<Bpp>(row + i, a);
  }
  for (; i + Bpp <= n; i += Bpp) {
    a = _mm_add_epi8(a, LoadPixel<Bpp, false>(row + i));
    StorePixel<Bpp>(row + i, a);
  }
  FinishRow(Filter::kSub, Bpp, i, n, row, prior);
}

// Average, one pixel at a time: (a + b) >> 1 is the rounded-up mean less the
// bit the rounding added.
template <unsigned Bpp>
void AveragePixels(std::size_t n, u8* row, const u8* prior) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  const auto step = [&](std::size_t i, __m128i b, __m128i x) {
    const __m128i mean =
        _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(x, mean);
    StorePixel<Bpp>(row + i, a);
  };
  std::size_t i = 0;
  for (; i + kWide<Bpp> <= n; i += Bpp)
    step(i, LoadPixel<Bpp, true>(prior + i), LoadPixel<Bpp, true>(row + i));
  for (; i + Bpp <= n; i += Bpp)
    step(i, LoadPixel<Bpp, false>(prior + i), LoadPixel<Bpp, false>(row + i));
  FinishRow(Filter::kAverage, Bpp, i, n, row, prior);
}

// Paeth, one pixel at a time, in 16-bit lanes. With SSSE3 and SSE4.1 the
// absolute values and the choice take one instruction each.
template <unsigned Bpp>
void PaethPixels(std::size_t n, u8* row, const u8* prior) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, c = zero;
  const auto abs16 = [zero](__m128i v) {
    if constexpr (kSse41)
      return _mm_abs_epi16(v);
    else
      return _mm_max_epi16(v, _mm_sub_epi16(zero, v));
  };
  // where mask: x, elsewhere y
  const auto select = [](__m128i mask, __m128i x, __m128i y) {
    if constexpr (kSse41)
      return _mm_blendv_epi8(y, x, mask);
    else
      return _mm_or_si128(_mm_and_si128(mask, x), _mm_andnot_si128(mask, y));
  };
  const auto step = [&](std::size_t i, __m128i above, __m128i x) {
    const __m128i b = _mm_unpacklo_epi8(above, zero);
    const __m128i p = _mm_sub_epi16(b, c);
    const __m128i q = _mm_sub_epi16(a, c);
    const __m128i pa = abs16(p);
    const __m128i pb = abs16(q);
    const __m128i pc = abs16(_mm_add_epi16(p, q));
    const __m128i least = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
    // a on any tie with it, then b before c.
    __m128i predictor = select(_mm_cmpeq_epi16(least, pb), b, c);
    predictor = select(_mm_cmpeq_epi16(least, pa), a, predictor);
    const __m128i out = _mm_add_epi8(x, _mm_packus_epi16(predictor, predictor));
    StorePixel<Bpp>(row + i, out);
    a = _mm_unpacklo_epi8(out, zero);
    c = b;
  };
  std::size_t i = 0;
  for (; i + kWide<Bpp> <= n; i += Bpp)
    step(i, LoadPixel<Bpp, true>(prior + i), LoadPixel<Bpp, true>(row + i));
  for (; i + Bpp <= n; i += Bpp)
    step(i, LoadPixel<Bpp, false>(prior + i), LoadPixel<Bpp, false>(row + i));
  FinishRow(Filter::kPaeth, Bpp, i, n, row, prior);
}

#endif  // NIVELLUM_UNFILTER_X86

template <RowFunction F>
void Adapted(png_row_infop info, png_bytep row, png_const_bytep prior) {
  F(info->rowbytes, row, prior);
}

template <RowFunction F>
constexpr Entry Make() {
  return {F, &Adapted<F>};
}

Entry LookupHere(Filter filter, unsigned bpp) {
#ifdef NIVELLUM_UNFILTER_X86
  switch (filter) {
    case Filter::kSub:
      switch (bpp) {
        case 1: return Make<&SubBlocks<1>>();
        case 2: return Make<&SubBlocks<2>>();
        case 3: return Make<&SubPixels<3>>();
        case 4: return Make<&SubBlocks<4>>();
        case 6: return Make<&SubPixels<6>>();
        case 8: return Make<&SubBlocks<8>>();
        default: return {};
      }
    case Filter::kUp:
      // libpng's C loop, vectorised by the compiler, is as fast (measured).
      return {};
    case Filter::kAverage:
      switch (bpp) {
        case 1: return Make<&AverageNarrow<1>>();
        case 2: return Make<&AverageNarrow<2>>();
        case 3: return Make<&AveragePixels<3>>();
        case 4: return Make<&AveragePixels<4>>();
        // 6-byte pixels: libpng's six byte-wide chains side by side decode
        // as fast (measured), and stay.
        case 8: return Make<&AveragePixels<8>>();
        default: return {};
      }
    case Filter::kPaeth:
      switch (bpp) {
        case 1: return Make<&PaethNarrow<1>>();
        case 2: return Make<&PaethNarrow<2>>();
        case 3: return Make<&PaethPixels<3>>();
        case 4: return Make<&PaethPixels<4>>();
        case 6: return Make<&PaethPixels<6>>();
        case 8: return Make<&PaethPixels<8>>();
        default: return {};
      }
  }
#else
  (void)filter;
  (void)bpp;
#endif
  return {};
}

}  // namespace
}  // namespace nivellum::pngfilters
