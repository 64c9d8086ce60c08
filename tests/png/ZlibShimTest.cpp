// The private libpng's zlib interface (png/zshim/ZlibShim.cpp) against zlib
// itself, driven as libpng drives it: input in chunks like IDAT chunks, output
// a row at a time, the next chunk only once the input is used up. The same
// bytes in must give the same codes, message, output and unused input out, on
// whole and on damaged streams.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" {
int z_inflateInit2_(z_streamp, int, const char*, int);
int z_inflate(z_streamp, int);
int z_inflateReset2(z_streamp, int);
int z_inflateEnd(z_streamp);
}

namespace {

using Bytes = std::vector<unsigned char>;

struct Api {
  int (*init)(z_streamp, int, const char*, int);
  int (*run)(z_streamp, int);
  int (*end)(z_streamp);
};
const Api kZlib{inflateInit2_, inflate, inflateEnd};
const Api kShim{z_inflateInit2_, z_inflate, z_inflateEnd};

voidpf Alloc(voidpf, uInt items, uInt size) {
  return calloc(items, size);
}
void Free(voidpf, voidpf p) {
  free(p);
}

struct Outcome {
  int code = Z_OK;
  std::string message;
  Bytes rows;  // what reached the rows
  size_t extra = 0;  // output past the last row
  size_t unused = 0;  // input not consumed when the stream stopped
  bool ranOut = false;  // output wanted, no input left
  // The stream stopped once the rows were whole, not in the call that made
  // the last of them: libpng takes an error there for a warning.
  bool afterRows = false;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "code " << o.code << " '" << o.message << "' rows " << o.rows.size() << " extra "
            << o.extra << " unused " << o.unused << (o.ranOut ? " ran out" : "")
            << (o.afterRows ? " after the rows" : "");
}

// Inflates as libpng reads image data: rows first, then on into a scratch
// buffer until the stream ends.
Outcome Inflate(const Api& api, const Bytes& data, size_t chunk, size_t row, size_t rows) {
  z_stream z{};
  z.zalloc = Alloc;
  z.zfree = Free;
  Outcome o;
  EXPECT_EQ(api.init(&z, 0, ZLIB_VERSION, sizeof(z_stream)), Z_OK);
  Bytes out(row * rows);
  unsigned char scratch[256];
  size_t offset = 0;
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  bool inRows = true;
  for (;;) {
    if (inRows && z.avail_out == 0) {
      inRows = false;
    }
    if (!inRows) {
      z.next_out = scratch;
      z.avail_out = sizeof scratch;
    }
    if (z.avail_in == 0) {
      if (offset == data.size()) {
        o.ranOut = true;
        break;
      }
      const size_t take = std::min(chunk, data.size() - offset);
      z.next_in = const_cast<unsigned char*>(data.data()) + offset;
      z.avail_in = static_cast<uInt>(take);
      offset += take;
    }
    // Row by row: the output limited to the rest of the current row.
    uInt limit = z.avail_out;
    if (inRows) {
      const size_t done = static_cast<size_t>(z.next_out - out.data());
      limit = static_cast<uInt>(row - done % row);
    }
    const uInt rest = z.avail_out - limit;
    z.avail_out = limit;
    const unsigned char* before = z.next_out;
    o.code = api.run(&z, Z_NO_FLUSH);
    if (!inRows) o.extra += static_cast<size_t>(z.next_out - before);
    z.avail_out += rest;
    if (o.code != Z_OK) break;
  }
  o.afterRows = !inRows;
  if (inRows) {
    o.rows.assign(out.data(), z.next_out);
  } else {
    o.rows = out;
  }
  o.message = z.msg == nullptr ? "" : z.msg;
  o.unused = z.avail_in + (data.size() - offset);
  api.end(&z);
  return o;
}

// Picture-like rows: a gradient with noise, so that every kind of block and
// match appears.
Bytes Picture(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes b(size);
  for (size_t i = 0; i < size; ++i)
    b[i] = static_cast<unsigned char>((i / 7 + (random() % 5)) & 0xFF);
  return b;
}

Bytes Compress(const Bytes& raw, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, raw.size()));
  z.next_in = const_cast<unsigned char*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Layout {
  size_t chunk;
  size_t row;
};
const Layout kLayouts[] = {{8192, 1201}, {13, 97}, {65536, 4096}, {1, 33}};

TEST(ZlibShim, WholeStreamsGiveZlibsRowsAndEnd) {
  for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
    for (const int level : {0, 1, 6, 9}) {
      const Bytes raw = Picture(120000, static_cast<unsigned>(level * 7 + strategy));
      Bytes data = Compress(raw, level, strategy);
      for (const size_t trailing : {0, 3, 9}) {
        Bytes withTail = data;
        withTail.insert(withTail.end(), trailing, 0x5A);
        for (const Layout& l : kLayouts) {
          SCOPED_TRACE("level " + std::to_string(level) + " strategy " + std::to_string(strategy) +
                       " tail " + std::to_string(trailing) + " chunk " + std::to_string(l.chunk));
          const size_t rows = raw.size() / l.row;
          const Outcome want = Inflate(kZlib, withTail, l.chunk, l.row, rows);
          EXPECT_EQ(Inflate(kShim, withTail, l.chunk, l.row, rows), want);
        }
      }
    }
  }
}

// Every single-byte change over a stream's whole length, and random bursts:
// where zlib refuses, the shim refuses with zlib's message; where zlib reads
// on, so does the shim, to the same bytes.
TEST(ZlibShim, DamagedStreamsGetZlibsVerdictAndMessage) {
  const Bytes raw = Picture(6000, 3);
  const Bytes data = Compress(raw, 6, Z_DEFAULT_STRATEGY);
  std::mt19937 random(11);
  int refused = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    for (const unsigned char flip : {0x01, 0x80, 0xFF}) {
      Bytes damaged = data;
      damaged[i] ^= flip;
      if (random() % 3 == 0) damaged[random() % damaged.size()] = static_cast<unsigned char>(random());
      const Layout& l = kLayouts[i % 2];
      const size_t rows = raw.size() / l.row;
      const Outcome want = Inflate(kZlib, damaged, l.chunk, l.row, rows);
      refused += want.code < 0;
      const Outcome got = Inflate(kShim, damaged, l.chunk, l.row, rows);
      // After an error libpng looks at nothing but the message.
      if (want.code < 0) {
        ASSERT_EQ(got.code, want.code) << "byte " << i << " ^ " << int{flip} << ": " << got;
        ASSERT_EQ(got.message, want.message) << "byte " << i << " ^ " << int{flip};
        ASSERT_EQ(got.afterRows, want.afterRows) << "byte " << i << " ^ " << int{flip};
      } else {
        // A stream that runs out of input unfinished: libpng sees whether
        // the rows are whole and whether output came past them, not how much
        // (ISA-L may hold the last bytes that the bits so far allow).
        ASSERT_EQ(got.code, want.code) << "byte " << i << " ^ " << int{flip} << ": " << got;
        ASSERT_EQ(got.rows, want.rows) << "byte " << i << " ^ " << int{flip} << ": " << got;
        ASSERT_EQ(got.extra > 0, want.extra > 0) << "byte " << i << " ^ " << int{flip};
        ASSERT_EQ(got.ranOut, want.ranOut) << "byte " << i << " ^ " << int{flip};
        if (!want.ranOut) ASSERT_EQ(got, want) << "byte " << i << " ^ " << int{flip};
      }
    }
  }
  EXPECT_GT(refused, 100);
}

// Streams ISA-L is not given: a preset dictionary, a small window, a header
// zlib refuses, and a stream cut short.
TEST(ZlibShim, StreamsOutsideTheFastPathAreZlibs) {
  for (const Layout& l : kLayouts) {
    // Whole rows only, so that the stream's end comes with the last row.
    const size_t rows = 5000 / l.row;
    const Bytes raw = Picture(rows * l.row, 5);
    const Bytes data = Compress(raw, 6, Z_DEFAULT_STRATEGY);
    std::vector<std::pair<std::string, Bytes>> cases;
    Bytes small = data;
    small[0] = 0x18;  // a 256-byte window
    small[1] = static_cast<unsigned char>(31 - ((small[0] << 8) % 31));
    cases.emplace_back("small window", small);
    Bytes dictionary = data;
    dictionary[1] = 0x20;
    dictionary[1] = static_cast<unsigned char>(
        dictionary[1] + (31 - ((dictionary[0] << 8 | dictionary[1]) % 31)) % 31);
    cases.emplace_back("preset dictionary", dictionary);
    Bytes check = data;
    check[1] ^= 1;
    cases.emplace_back("header check", check);
    cases.emplace_back("cut short", Bytes(data.begin(), data.end() - 6));
    cases.emplace_back("without its Adler-32", Bytes(data.begin(), data.end() - 4));
    Bytes adler = data;
    adler.back() ^= 0x10;
    cases.emplace_back("wrong Adler-32", adler);
    for (const auto& [name, bytes] : cases) {
      SCOPED_TRACE(name + ", chunk " + std::to_string(l.chunk));
      const Outcome want = Inflate(kZlib, bytes, l.chunk, l.row, rows);
      const Outcome got = Inflate(kShim, bytes, l.chunk, l.row, rows);
      EXPECT_EQ(got.code, want.code) << got;
      EXPECT_EQ(got.message, want.message);
      EXPECT_EQ(got.afterRows, want.afterRows);
      if (want.code >= 0) EXPECT_EQ(got, want);
    }
  }
}


// The input left when the last row is whole, with the Adler-32 split across
// the last two chunks: zlib reads the check's first bytes in that same call,
// so libpng's one last call finds no input and reads the last chunk, whose
// CRC it then checks. Found by fuzz_png_differential.
TEST(ZlibShim, InputLeftWithTheLastRowIsZlibs) {
  const size_t row = 193, rows = 32;
  const Bytes raw = Picture(row * rows, 9);
  const Bytes data = Compress(raw, 6, Z_DEFAULT_STRATEGY);
  for (const size_t split : {1, 2, 3, 4, 5, 8}) {
    SCOPED_TRACE("last chunk of " + std::to_string(split));
    uInt left[2] = {};
    for (int side = 0; side < 2; ++side) {
      const Api& api = side == 0 ? kZlib : kShim;
      z_stream z{};
      z.zalloc = Alloc;
      z.zfree = Free;
      ASSERT_EQ(api.init(&z, 0, ZLIB_VERSION, sizeof(z_stream)), Z_OK);
      Bytes out(row * rows);
      z.next_in = const_cast<unsigned char*>(data.data());
      z.avail_in = static_cast<uInt>(data.size() - split);
      bool second = false;
      for (size_t y = 0; y < rows; ++y) {
        z.next_out = out.data() + y * row;
        z.avail_out = static_cast<uInt>(row);
        while (z.avail_out != 0) {
          if (z.avail_in == 0) {
            ASSERT_FALSE(second) << "rows short";
            z.next_in = const_cast<unsigned char*>(data.data()) + data.size() - split;
            z.avail_in = static_cast<uInt>(split);
            second = true;
          }
          const int result = api.run(&z, Z_NO_FLUSH);
          ASSERT_TRUE(result == Z_OK || result == Z_STREAM_END) << "row " << y << ": " << result;
          if (result == Z_STREAM_END) break;
        }
      }
      left[side] = second ? z.avail_in + 1000 : z.avail_in;
      api.end(&z);
    }
    EXPECT_EQ(left[1], left[0]) << "(over 1000: in the last chunk)";
  }
}

}  // namespace
