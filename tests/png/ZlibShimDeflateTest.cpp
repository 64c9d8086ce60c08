// The private libpng's deflate (png/zshim/ZlibShimDeflate.cpp) against zlib
// itself, driven as libpng drives it: a row at a time with Z_NO_FLUSH into a
// fixed output buffer, then Z_FINISH, the stream reused with deflateReset for
// the next compression. zlib is the oracle: every stream inflates with zlib,
// at the window the header declares, to exactly its input; the header is the
// one zlib writes for the level and window asked for; level 0 is zlib's
// stored blocks to the byte; the codes and messages are zlib's.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
int z_deflateInit2_(z_streamp, int, int, int, int, int, const char*, int);
int z_deflate(z_streamp, int);
int z_deflateReset(z_streamp);
int z_deflateEnd(z_streamp);
}

namespace {

using Bytes = std::vector<unsigned char>;

struct Api {
  int (*init)(z_streamp, int, int, int, int, int, const char*, int);
  int (*run)(z_streamp, int);
  int (*reset)(z_streamp);
  int (*end)(z_streamp);
};
const Api kZlib{deflateInit2_, deflate, deflateReset, deflateEnd};
const Api kShim{z_deflateInit2_, z_deflate, z_deflateReset, z_deflateEnd};

int Init(const Api& api, z_stream& z, int level, int windowBits = 15, int strategy = Z_FILTERED,
         int memLevel = 8) {
  return api.init(&z, level, Z_DEFLATED, windowBits, memLevel, strategy, ZLIB_VERSION,
                  sizeof(z_stream));
}

// Filtered-looking rows: a filter byte, then small differences with noise
// and runs, so that literals, matches and long distances all occur.
Bytes Rows(size_t rows, size_t row, unsigned seed) {
  std::mt19937 random(seed);
  Bytes b;
  for (size_t y = 0; y < rows; ++y) {
    b.push_back(static_cast<unsigned char>(y % 3));
    for (size_t x = 0; x < row; ++x) {
      const auto r = static_cast<unsigned>(random());
      b.push_back(static_cast<unsigned char>(r % 7 == 0 ? r >> 8 : (x / 5 + y) % 9));
    }
  }
  return b;
}

struct Written {
  Bytes data;
  std::vector<int> codes;  // every call's answer but Z_OK
  uLong totalIn = 0, totalOut = 0, adler = 0;
};

// libpng's image data pattern: a row at a time with Z_NO_FLUSH, the output
// buffer written out whenever it is full, then Z_FINISH until the end.
Written Write(const Api& api, z_stream& z, const Bytes& input, size_t row, size_t buffer) {
  Written w;
  Bytes out(buffer);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t offset = 0;
  for (;;) {
    const size_t take = std::min(row, input.size() - offset);
    const bool last = take == 0;
    z.next_in = const_cast<unsigned char*>(input.data()) + offset;
    z.avail_in = static_cast<uInt>(take);
    offset += take;
    for (;;) {
      const uInt inBefore = z.avail_in, outBefore = z.avail_out;
      const int result = api.run(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (result != Z_OK) w.codes.push_back(result);
      // A call that does nothing and does not end the stream never will.
      if (result == Z_OK && z.avail_in == inBefore && z.avail_out == outBefore) {
        w.codes.push_back(Z_OK);
        return w;
      }
      if (z.avail_out == 0) {
        w.data.insert(w.data.end(), out.begin(), out.end());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if (result == Z_OK && (last || z.avail_in != 0)) continue;
      }
      if (result == Z_STREAM_END || result < 0) {
        w.data.insert(w.data.end(), out.data(), z.next_out);
        w.totalIn = z.total_in;
        w.totalOut = z.total_out;
        w.adler = z.adler;
        return w;
      }
      if (!last && z.avail_in == 0) break;
    }
  }
}

// zlib's inflate at the window the header gives, with a little output at a
// time, so that a distance past that window is refused.
Bytes InflateWithin(const Bytes& data, int windowBits, std::string& error) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) {
    error = "inflateInit2";
    return {};
  }
  Bytes out;
  unsigned char piece[61];
  z.next_in = const_cast<unsigned char*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = piece;
    z.avail_out = sizeof piece;
    result = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), piece, z.next_out);
    if (result == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  if (result != Z_STREAM_END)
    error = "code " + std::to_string(result) + " " + (z.msg ? z.msg : "");
  else if (z.avail_in != 0)
    error = std::to_string(z.avail_in) + " bytes after the stream";
  inflateEnd(&z);
  return out;
}

struct Case {
  size_t rows, row;
  const char* name;
};
const Case kCases[] = {{0, 0, "empty"},
                       {1, 0, "one filter byte"},
                       {9, 40, "small"},
                       {300, 1201, "larger than the window"}};

// Every level, every window libpng may ask for (it narrows the window for
// small images), every size, a large and a one-byte output buffer.
TEST(ZlibShimDeflate, EveryLevelAndWindowInflatesToItsInputWithZlibsHeader) {
  for (const Case& c : kCases) {
    const Bytes input = Rows(c.rows, c.row, static_cast<unsigned>(c.rows));
    for (int level = 0; level <= 9; ++level) {
      for (int windowBits = 8; windowBits <= 15; ++windowBits) {
        for (const size_t buffer : {size_t{8192}, size_t{1}}) {
          if (buffer == 1 && input.size() > 20000 && windowBits != 15) continue;
          SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level) + ", window " +
                       std::to_string(windowBits) + ", buffer " + std::to_string(buffer));
          z_stream oracle{}, shim{};
          ASSERT_EQ(Init(kZlib, oracle, level, windowBits), Z_OK);
          ASSERT_EQ(Init(kShim, shim, level, windowBits), Z_OK);
          const Written want = Write(kZlib, oracle, input, c.row + 1, buffer);
          const Written got = Write(kShim, shim, input, c.row + 1, buffer);
          EXPECT_EQ(z_deflateEnd(&shim), Z_OK);
          deflateEnd(&oracle);
          ASSERT_EQ(got.codes, std::vector<int>{Z_STREAM_END});
          ASSERT_GE(got.data.size(), 6u);
          // CMF and FLG: window, FLEVEL and check bits as zlib writes them.
          EXPECT_EQ(got.data[0], want.data[0]);
          EXPECT_EQ(got.data[1], want.data[1]);
          const uLong adler = adler32(1, input.data(), static_cast<uInt>(input.size()));
          const Bytes trailer{
              static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
              static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
          EXPECT_EQ(Bytes(got.data.end() - 4, got.data.end()), trailer);
          EXPECT_EQ(got.adler, adler);
          EXPECT_EQ(got.totalIn, input.size());
          EXPECT_EQ(got.totalOut, got.data.size());
          std::string error;
          const Bytes back = InflateWithin(got.data, windowBits == 8 ? 9 : windowBits, error);
          EXPECT_EQ(error, "");
          ASSERT_EQ(back, input);
          // Level 0 asks for stored blocks: zlib's, to the byte.
          if (level == 0) EXPECT_EQ(got.data, want.data);
        }
      }
    }
  }
}

// libpng's claim: the image data's stream, then a text's, reset in between
// when their settings agree; a stream of other settings replaces it.
TEST(ZlibShimDeflate, AResetStreamWritesTheNextStreamWhole) {
  const Bytes image = Rows(200, 700, 1);
  const Bytes text = Rows(3, 50, 2);
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    z_stream z{};
    ASSERT_EQ(Init(kShim, z, level), Z_OK);
    for (const Bytes* input : {&image, &text, &image}) {
      const Written w = Write(kShim, z, *input, 701, 8192);
      ASSERT_EQ(w.codes, std::vector<int>{Z_STREAM_END});
      EXPECT_EQ(w.totalIn, input->size());
      EXPECT_EQ(w.totalOut, w.data.size());
      std::string error;
      EXPECT_EQ(InflateWithin(w.data, 15, error), *input);
      EXPECT_EQ(error, "");
      ASSERT_EQ(z_deflateReset(&z), Z_OK);
      EXPECT_EQ(z.total_in, 0u);
      EXPECT_EQ(z.total_out, 0u);
    }
    EXPECT_EQ(z_deflateEnd(&z), Z_OK);
  }
}

struct Call {
  int flush;
  size_t in, out;  // bytes offered
};

// The answers around the edges of the stream, side by side with zlib: no
// room for output, nothing to do, a call after the end, an end before it.
TEST(ZlibShimDeflate, CodesAndMessagesAreZlibs) {
  const Bytes input = Rows(40, 300, 3);
  const std::vector<std::vector<Call>> scripts = {
      {{Z_NO_FLUSH, 100, 0}},
      {{Z_NO_FLUSH, 0, 100}, {Z_NO_FLUSH, 0, 100}},
      {{Z_NO_FLUSH, 500, 100}, {Z_NO_FLUSH, 0, 100}, {Z_NO_FLUSH, 0, 100000}},
      {{Z_FINISH, 0, 100000}, {Z_FINISH, 0, 100}, {Z_NO_FLUSH, 0, 100}},
      {{Z_FINISH, 12000, 100000}, {Z_FINISH, 10, 100}},
      {{Z_FINISH, 12000, 3}, {Z_FINISH, 0, 3}},
      {{Z_NO_FLUSH, 6000, 100000}, {Z_SYNC_FLUSH, 0, 100000}, {Z_SYNC_FLUSH, 0, 100000}},
      {{Z_NO_FLUSH, 6000, 100000}, {Z_FULL_FLUSH, 0, 100000}, {Z_FINISH, 6000, 100000}},
      {{Z_NO_FLUSH, 100, 100}, {99, 0, 100}},
  };
  for (const int level : {1, 3, 4, 9}) {
    for (size_t n = 0; n < scripts.size(); ++n) {
      SCOPED_TRACE("level " + std::to_string(level) + ", script " + std::to_string(n));
      std::vector<std::string> answers[2];
      for (int side = 0; side < 2; ++side) {
        const Api& api = side == 0 ? kZlib : kShim;
        z_stream z{};
        ASSERT_EQ(Init(api, z, level), Z_OK);
        Bytes out(200000);
        size_t in = 0, written = 0;
        for (const Call& call : scripts[n]) {
          z.next_in = const_cast<unsigned char*>(input.data()) + in;
          z.avail_in = static_cast<uInt>(std::min(call.in, input.size() - in));
          z.next_out = out.data() + written;
          z.avail_out = static_cast<uInt>(call.out);
          z.msg = nullptr;
          const int result = api.run(&z, call.flush);
          in = static_cast<size_t>(z.next_in - input.data());
          written = static_cast<size_t>(z.next_out - out.data());
          // After a flush the output so far is all there is: room left.
          const bool flushed = call.flush == Z_SYNC_FLUSH || call.flush == Z_FULL_FLUSH;
          answers[side].push_back(std::to_string(result) + " " + (z.msg ? z.msg : "-") +
                                  (flushed ? " room " + std::to_string(z.avail_out != 0) : "") +
                                  (result == Z_BUF_ERROR ? " in " + std::to_string(in) : ""));
          if (flushed && result == Z_OK) {
            // Everything given so far inflates from what was written.
            z_stream i{};
            ASSERT_EQ(inflateInit(&i), Z_OK);
            Bytes back(in + 1);
            i.next_in = out.data();
            i.avail_in = static_cast<uInt>(written);
            i.next_out = back.data();
            i.avail_out = static_cast<uInt>(back.size());
            EXPECT_EQ(inflate(&i, Z_SYNC_FLUSH), Z_OK);
            EXPECT_EQ(Bytes(back.data(), i.next_out), Bytes(input.data(), input.data() + in));
            inflateEnd(&i);
          }
        }
        answers[side].push_back("end " + std::to_string(api.end(&z)));
      }
      EXPECT_EQ(answers[1], answers[0]);
    }
  }
}

// Rows as a screenshot's come filtered: long runs of one value, short
// strokes, the same few rows again and again.
Bytes FlatRows(size_t rows, size_t row, unsigned seed) {
  std::mt19937 random(seed);
  Bytes b;
  for (size_t y = 0; y < rows; ++y) {
    b.push_back(static_cast<unsigned char>(y % 2 == 0 ? 2 : 1));
    for (size_t x = 0; x < row; ++x)
      b.push_back(static_cast<unsigned char>((x / 7 + y / 3) % 5 == 0 ? random() % 3 : 0));
  }
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The library writes at level 3 unless told otherwise: whichever engine
// writes it, a stream the size of a small image is never larger than zlib's
// at that level, on rows that favour either engine; nor is a larger one of
// screen-like rows whose start is all one value.
TEST(ZlibShimDeflate, AtTheDefaultLevelTheStreamIsNoLargerThanZlibs) {
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"noisy", Rows(100, 1200, 4)},
      {"flat", FlatRows(100, 1200, 5)},
      {"small noisy", Rows(20, 30, 6)},
      {"small flat", FlatRows(20, 30, 7)},
      {"one row", Rows(1, 40, 8)},
      {"large flat", Cat(Bytes(300000, 0), FlatRows(1000, 1200, 9))},
  };
  for (const auto& [name, input] : inputs) {
    for (const int windowBits : {9, 12, 15}) {
      SCOPED_TRACE(name + ", window " + std::to_string(windowBits));
      z_stream oracle{}, shim{};
      ASSERT_EQ(Init(kZlib, oracle, 3, windowBits), Z_OK);
      ASSERT_EQ(Init(kShim, shim, 3, windowBits), Z_OK);
      const Written want = Write(kZlib, oracle, input, 1201, 8192);
      const Written got = Write(kShim, shim, input, 1201, 8192);
      deflateEnd(&oracle);
      z_deflateEnd(&shim);
      EXPECT_LE(got.data.size(), want.data.size());
      std::string error;
      EXPECT_EQ(InflateWithin(got.data, windowBits, error), input);
    }
  }
}

// An allocator that refuses its n-th request, and counts what is given back.
struct Refusing {
  int refuse = 0;
  int calls = 0;
  int live = 0;
};
voidpf RefusingAlloc(voidpf opaque, uInt items, uInt size) {
  auto* r = static_cast<Refusing*>(opaque);
  if (++r->calls == r->refuse) return Z_NULL;
  ++r->live;
  return std::calloc(items, size);
}
void RefusingFree(voidpf opaque, voidpf address) {
  --static_cast<Refusing*>(opaque)->live;
  std::free(address);
}

// Memory refused at the start of a stream is zlib's Z_MEM_ERROR, with no
// message or zlib's, which libpng turns into its "insufficient memory"; what
// was taken is given back.
TEST(ZlibShimDeflate, RefusedMemoryIsZlibsMemError) {
  for (int level = 0; level <= 9; ++level) {
    Refusing count;
    z_stream z{};
    z.zalloc = RefusingAlloc;
    z.zfree = RefusingFree;
    z.opaque = &count;
    ASSERT_EQ(Init(kShim, z, level), Z_OK);
    EXPECT_EQ(z_deflateEnd(&z), Z_OK);
    ASSERT_GT(count.calls, 0);
    EXPECT_EQ(count.live, 0);
    for (int n = 1; n <= count.calls; ++n) {
      SCOPED_TRACE("level " + std::to_string(level) + ", allocation " + std::to_string(n));
      Refusing refusing;
      refusing.refuse = n;
      z_stream s{};
      s.zalloc = RefusingAlloc;
      s.zfree = RefusingFree;
      s.opaque = &refusing;
      EXPECT_EQ(Init(kShim, s, level), Z_MEM_ERROR);
      EXPECT_TRUE(s.msg == nullptr || std::string(s.msg) == "insufficient memory") << s.msg;
      EXPECT_EQ(refusing.live, 0);
    }
  }
}

// Memory handed out full of old bytes, a different junk each time, as
// libpng's allocator hands it out (it does not clear it).
void* JunkAlloc(void* opaque, uInt items, uInt size) {
  auto* junk = static_cast<std::mt19937*>(opaque);
  const size_t bytes = size_t{items} * size;
  auto* p = static_cast<unsigned char*>(std::malloc(bytes));
  if (p == nullptr) return nullptr;
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>((*junk)());
  return p;
}
void JunkFree(void*, void* p) { std::free(p); }

// As libpng hands rows over: each from a buffer of its own, and what lies
// after the row in memory is not the next row but anything.
Written WriteFromRowBuffers(z_stream& z, const Bytes& input, size_t row, std::mt19937& junk) {
  Written w;
  Bytes out(8192);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  Bytes buffer(row + 64);
  for (size_t offset = 0;; offset += row) {
    const size_t take = offset < input.size() ? std::min(row, input.size() - offset) : 0;
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset), take, buffer.begin());
    for (size_t i = take; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(junk());
    z.next_in = buffer.data();
    z.avail_in = static_cast<uInt>(take);
    const int flush = take == 0 ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      const int result = z_deflate(&z, flush);
      if (result < 0 && result != Z_BUF_ERROR) {
        w.codes.push_back(result);
        return w;
      }
      if (z.avail_out == 0 || result == Z_STREAM_END) {
        w.data.insert(w.data.end(), out.data(), z.next_out);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
      }
      if (result == Z_STREAM_END) return w;
      if (flush == Z_NO_FLUSH && z.avail_in == 0 && z.avail_out != 0) break;
    }
  }
}

// The same rows give the same bytes, whatever the memory the stream was given
// held before, whatever lies after each row and whatever stream it wrote
// before: written files are reproducible. At level 1 and for long streams at level 3 ISA-L writes them.
TEST(ZlibShimDeflate, TheSameRowsGiveTheSameBytesWhateverTheMemoryHeld) {
  const Bytes other = Rows(500, 999, 8);
  struct Sizes {
    size_t rows, row;
    int windowBits;
  };
  for (const Sizes sizes : {Sizes{700, 1201, 15}, Sizes{1, 85, 9}, Sizes{3, 85, 15},
                            Sizes{40, 120, 13}, Sizes{9, 600, 12}})
  for (const int level : {1, 3}) {
    const Bytes input = Rows(sizes.rows, sizes.row, 7);
    SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(input.size()) +
                 " bytes, window bits " + std::to_string(sizes.windowBits));
    Bytes first;
    for (unsigned seed = 1; seed <= 5; ++seed) {
      std::mt19937 junk(seed);
      z_stream z{};
      z.zalloc = JunkAlloc;
      z.zfree = JunkFree;
      z.opaque = &junk;
      ASSERT_EQ(Init(kShim, z, level, sizes.windowBits), Z_OK);
      // From the second round on, the stream has written other rows before.
      if (seed > 1) {
        Write(kShim, z, other, 1000, 8192);
        ASSERT_EQ(z_deflateReset(&z), Z_OK);
      }
      const Written w = WriteFromRowBuffers(z, input, sizes.row + 1, junk);
      z_deflateEnd(&z);
      std::string error;
      ASSERT_EQ(InflateWithin(w.data, sizes.windowBits, error), input) << error;
      if (seed == 1) {
        first = w.data;
      } else {
        EXPECT_TRUE(w.data == first) << "round " << seed << ": " << w.data.size() << " bytes against "
                                     << first.size();
      }
    }
  }
}

// Streams on distinct images at once: each is whole (the thread sanitizer
// build runs this too).
TEST(ZlibShimDeflate, StreamsInParallelThreadsAreEachWhole) {
  std::vector<std::thread> threads;
  std::vector<std::string> failures(6);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      const Bytes input = Rows(150, 500, static_cast<unsigned>(100 + t));
      for (const int level : {1, 3, 6}) {
        z_stream z{};
        if (Init(kShim, z, level) != Z_OK) {
          failures[t] = "init";
          return;
        }
        for (int again = 0; again < 3; ++again) {
          const Written w = Write(kShim, z, input, 501, 8192);
          std::string error;
          if (InflateWithin(w.data, 15, error) != input)
            failures[t] = "level " + std::to_string(level) + ": " + error;
          z_deflateReset(&z);
        }
        z_deflateEnd(&z);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
