// The private libpng's zlib interface (png/zshim/ZlibShim.cpp) against zlib
// itself, driven as libpng drives it: input in chunks like IDAT chunks, output
// a row at a time, the next chunk only once the input is used up. The same
// bytes in must give the same codes, message, output and unused input out, on
// whole and on damaged streams.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DeflateStreams.h"
#include "PngTestSupport.h"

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
// buffer until the stream ends. chunks are the sizes of the image data
// chunks, the last one repeated.
Outcome Inflate(const Api& api, const Bytes& data, const std::vector<size_t>& chunks, size_t row,
                size_t rows) {
  z_stream z{};
  z.zalloc = Alloc;
  z.zfree = Free;
  Outcome o;
  EXPECT_EQ(api.init(&z, 0, ZLIB_VERSION, sizeof(z_stream)), Z_OK);
  Bytes out(row * rows);
  unsigned char scratch[256];
  size_t offset = 0, chunkIndex = 0;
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
      const size_t chunk = chunks[std::min(chunkIndex++, chunks.size() - 1)];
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

Outcome Inflate(const Api& api, const Bytes& data, size_t chunk, size_t row, size_t rows) {
  return Inflate(api, data, std::vector<size_t>{chunk}, row, rows);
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

// ---------------------------------------------------------------------------
// Streams built bit by bit, each with one fault (or none) that compressors
// never write. zlib's verdict is the oracle: the table's message is what
// zlib's inflate.c and inftrees.c say on reading the fault (reasoned by hand
// below, checked against zlib itself first), and the shim must give exactly
// zlib's outcome. Every accepted stream decodes to the same 32 bytes: four
// rows of a 7-pixel grey picture, each row's filter byte first.

using deflatetest::Block;
using deflatetest::CodeBits;
using deflatetest::Dynamic;
using deflatetest::DistanceSymbol;
using deflatetest::LitLenSymbol;
using deflatetest::Literal;
using deflatetest::Literals;
using deflatetest::Match;
using deflatetest::Token;

const Bytes kRow = {0, 10, 20, 30, 40, 50, 60, 70};

// The row, then the other three copied from it: literal/length symbols
// 0..70, 256 and 270 (length 24 = 23 + 1), distance symbol 5 (8 = 7 + 1).
std::vector<Token> Picture4Rows() {
  std::vector<Token> t = Literals(kRow);
  t.push_back(Match(24, 8));
  return t;
}
// Length symbol 270 with its two extra bits (value 1), for a distance code
// written by hand after it.
std::vector<Token> RowThenLength24() {
  std::vector<Token> t = Literals(kRow);
  t.push_back(LitLenSymbol(270));
  t.push_back(CodeBits(0b10, 2));
  return t;
}
std::vector<Token> Cat(std::vector<Token> a, const std::vector<Token>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A complete literal/length code for Picture4Rows: six codes of 3 bits and
// four of 4 (6/8 + 4/16 = 1), HLIT 14.
std::vector<unsigned> LitCode(size_t size = 271) {
  std::vector<unsigned> lit(size, 0);
  for (const unsigned s : {0, 10, 20, 30, 40, 50}) lit[s] = 3;
  for (const unsigned s : {60, 70, 256, 270}) lit[s] = 4;
  return lit;
}
// Without the length symbol: seven of 3 bits and two of 4 (7/8 + 2/16 = 1).
std::vector<unsigned> LiteralsOnlyCode() {
  std::vector<unsigned> lit(257, 0);
  for (const unsigned s : {0, 10, 20, 30, 40, 50, 60}) lit[s] = 3;
  for (const unsigned s : {70, 256}) lit[s] = 4;
  return lit;
}
// Distance symbols 0 and 5 of one bit each: complete, HDIST 5.
std::vector<unsigned> DistCode() {
  return {1, 0, 0, 0, 0, 1};
}
Dynamic Header(std::vector<unsigned> lit = LitCode(), std::vector<unsigned> dist = DistCode()) {
  return {std::move(lit), std::move(dist), deflatetest::FullCodeLengthCode(), std::nullopt};
}
Block DynamicBlock(Dynamic h, std::vector<Token> tokens = Picture4Rows()) {
  return {Block::kDynamic, std::move(tokens), std::move(h)};
}
Block FixedBlock(std::vector<Token> tokens) {
  return {Block::kFixed, std::move(tokens), {}};
}
Block StoredBlock(const Bytes& bytes, bool badLength = false) {
  Block b{Block::kStored, Literals(bytes), {}};
  b.badStoredLength = badLength;
  return b;
}
std::vector<std::pair<unsigned, unsigned>> PlainSequence(const Dynamic& h) {
  std::vector<std::pair<unsigned, unsigned>> s;
  for (const unsigned l : h.lit) s.emplace_back(l, 0);
  for (const unsigned l : h.dist) s.emplace_back(l, 0);
  return s;
}

struct StreamCase {
  const char* name;
  std::vector<Block> blocks;
  const char* zlibSays;  // "" where zlib reads the stream to its end
};

std::vector<StreamCase> StreamCases() {
  std::vector<StreamCase> c;
  c.push_back({"complete_dynamic_block", {DynamicBlock(Header())}, ""});
  {
    // Symbol 18's 5-bit code unused: 31/32 of the code space. inftrees.c
    // refuses any incomplete code-length code (type CODES).
    Dynamic h = Header();
    h.codeLengths[18] = 0;
    c.push_back({"code_length_code_incomplete", {DynamicBlock(h)}, "invalid code lengths set"});
    h.codeLengths[18] = 4;  // 33/32: over-subscribed
    c.push_back({"code_length_code_oversubscribed", {DynamicBlock(h)}, "invalid code lengths set"});
  }
  {
    // Symbol 50 at 4 bits: 5/8 + 5/16 = 15/16, incomplete with codes longer
    // than one bit.
    std::vector<unsigned> lit = LitCode();
    lit[50] = 4;
    c.push_back({"literal_length_code_incomplete", {DynamicBlock(Header(lit))},
                 "invalid literal/lengths set"});
    lit = LitCode();
    lit[60] = 3;  // 7/8 + 3/16: over-subscribed
    c.push_back({"literal_length_code_oversubscribed", {DynamicBlock(Header(lit))},
                 "invalid literal/lengths set"});
  }
  {
    // The end-of-block code alone, one bit: an incomplete code zlib allows
    // (a single code of length 1), with no distance code at all.
    std::vector<unsigned> lit(257, 0);
    lit[256] = 1;
    const Dynamic h = Header(lit, {0});
    c.push_back({"end_of_block_code_alone", {DynamicBlock(h, {}), FixedBlock(Picture4Rows())}, ""});
    // Its other pattern ("1") is no code: "invalid literal/length code".
    c.push_back({"end_of_block_code_alone_other_pattern",
                 {DynamicBlock(h, {CodeBits(1, 1)}), FixedBlock(Picture4Rows())},
                 "invalid literal/length code"});
  }
  {
    // inflate.c checks for the end-of-block code before building the codes.
    std::vector<unsigned> lit = LitCode();
    lit[256] = 0;
    Block b = DynamicBlock(Header(lit));
    b.endOfBlock = false;
    c.push_back({"no_end_of_block_code", {b}, "invalid code -- missing end-of-block"});
  }
  {
    // Symbol 0 at 2 bits: 1/2 + 1/4, incomplete, longest code 2 bits.
    c.push_back({"distance_code_incomplete", {DynamicBlock(Header(LitCode(), {2, 0, 0, 0, 0, 1}))},
                 "invalid distances set"});
    c.push_back({"distance_code_oversubscribed",
                 {DynamicBlock(Header(LitCode(), {1, 1, 0, 0, 0, 1}))}, "invalid distances set"});
    // Symbol 5 alone at 1 bit: allowed, as for literal/lengths.
    c.push_back({"distance_code_alone", {DynamicBlock(Header(LitCode(), {0, 0, 0, 0, 0, 1}))}, ""});
    c.push_back({"distance_code_alone_other_pattern",
                 {DynamicBlock(Header(LitCode(), {0, 0, 0, 0, 0, 1}),
                               Cat(RowThenLength24(), {CodeBits(1, 1)}))},
                 "invalid distance code"});
    // Symbol 5 alone at 2 bits: incomplete, and not of length 1.
    c.push_back({"distance_code_alone_two_bits",
                 {DynamicBlock(Header(LitCode(), {0, 0, 0, 0, 0, 2}))}, "invalid distances set"});
    // No distance code at all: allowed while no match comes.
    c.push_back({"no_distance_code_literals_only",
                 {DynamicBlock(Header(LiteralsOnlyCode(), {0}),
                               Cat(Cat(Literals(kRow), Literals(kRow)), Cat(Literals(kRow), Literals(kRow))))},
                 ""});
    c.push_back({"no_distance_code_a_match",
                 {DynamicBlock(Header(LitCode(), {0}), Cat(RowThenLength24(), {CodeBits(0, 1)}))},
                 "invalid distance code"});
  }
  {
    // Code-length symbol 16 repeats the length before it; first there is none.
    Dynamic h = Header();
    std::vector<std::pair<unsigned, unsigned>> s = PlainSequence(h);
    s.insert(s.begin(), {16, 0});
    h.sequence = s;
    c.push_back({"repeat_with_nothing_before", {DynamicBlock(h)}, "invalid bit length repeat"});
  }
  {
    // The last length replaced by 138 zeros (18), or by 6 copies of the one
    // before (16): past HLIT + HDIST lengths.
    Dynamic h = Header();
    std::vector<std::pair<unsigned, unsigned>> s = PlainSequence(h);
    s.back() = {18, 127};
    h.sequence = s;
    c.push_back({"zeros_past_the_end", {DynamicBlock(h)}, "invalid bit length repeat"});
    s.back() = {16, 3};
    h.sequence = s;
    c.push_back({"repeat_past_the_end", {DynamicBlock(h)}, "invalid bit length repeat"});
  }
  {
    // Lengths are one sequence: a run of zeros from the literal/length
    // lengths on into the distance lengths (9 + 5, one 18), and a repeat of
    // the last literal/length length into the first five distance lengths
    // (a 16 of 5); both allowed.
    Dynamic h = Header(LitCode(280), {0, 0, 0, 0, 0, 1, 1});
    std::vector<std::pair<unsigned, unsigned>> s;
    for (size_t i = 0; i < 271; ++i) s.emplace_back(h.lit[i], 0);
    s.push_back({18, 3});
    s.push_back({1, 0});
    s.push_back({1, 0});
    h.sequence = s;
    c.push_back({"zeros_across_into_distances", {DynamicBlock(h)}, ""});
    // Symbol 5 at 1 bit, eight more at 4 bits: 1/2 + 8/16.
    Dynamic r = Header(LitCode(), {4, 4, 4, 4, 4, 1, 4, 4, 4});
    s.clear();
    for (size_t i = 0; i < 271; ++i) s.emplace_back(r.lit[i], 0);
    s.push_back({16, 2});
    for (const unsigned l : {1, 4, 4, 4}) s.emplace_back(l, 0);
    r.sequence = s;
    c.push_back({"repeat_across_into_distances", {DynamicBlock(r)}, ""});
  }
  {
    // HLIT 30 (287 lengths) and HDIST 30 (31): more than the alphabets.
    c.push_back({"hlit_287", {DynamicBlock(Header(LitCode(287)))},
                 "too many length or distance symbols"});
    std::vector<unsigned> dist = DistCode();
    dist.resize(31, 0);
    c.push_back({"hdist_31", {DynamicBlock(Header(LitCode(), dist))},
                 "too many length or distance symbols"});
    // 286 and 30: the most there are.
    dist.resize(30);
    c.push_back({"hlit_286_hdist_30", {DynamicBlock(Header(LitCode(286), dist))}, ""});
  }
  // Fixed codes: 286, 287 and distances 30, 31 have codes but no meaning.
  c.push_back({"fixed_block", {FixedBlock(Picture4Rows())}, ""});
  for (const unsigned symbol : {286, 287})
    c.push_back({symbol == 286 ? "fixed_literal_length_286" : "fixed_literal_length_287",
                 {FixedBlock(Cat(Literals(kRow), {LitLenSymbol(symbol)}))},
                 "invalid literal/length code"});
  for (const unsigned symbol : {30, 31})
    c.push_back({symbol == 30 ? "fixed_distance_30" : "fixed_distance_31",
                 {FixedBlock(Cat(RowThenLength24(), {DistanceSymbol(symbol)}))},
                 "invalid distance code"});
  // Stored: NLEN must be LEN's complement.
  c.push_back({"stored_block", {StoredBlock(pngtest::Cat({kRow, kRow, kRow, kRow}))}, ""});
  c.push_back({"stored_length_check", {StoredBlock(pngtest::Cat({kRow, kRow, kRow, kRow}), true)},
               "invalid stored block lengths"});
  // Distances reach back only as far as the output goes, over blocks too.
  c.push_back({"distance_past_the_start",
               {FixedBlock(Cat(Literals(kRow), {Match(24, 9)}))}, "invalid distance too far back"});
  c.push_back({"match_before_any_output", {FixedBlock({Match(3, 1)})},
               "invalid distance too far back"});
  c.push_back({"distance_into_an_earlier_block",
               {StoredBlock(kRow), FixedBlock({Match(24, 8)})}, ""});
  c.push_back({"distance_past_an_earlier_block",
               {StoredBlock(kRow), FixedBlock({Match(24, 9)})}, "invalid distance too far back"});
  c.push_back({"reserved_block_type", {StoredBlock(kRow), Block{Block::kReserved, {}, {}}},
               "invalid block type"});
  return c;
}

// A refusal by ISA-L is zlib's to judge only while the stream's start is
// kept (4 MiB): past it, the codes zlib allows must be ISA-L's too. Stored
// blocks of 4.5 MiB, then blocks with a lone end-of-block code, a lone
// distance code, no distance code.
TEST(ZlibShim, CodesZlibAllowsAreReadPastTheKeptInput) {
  std::vector<Block> blocks;
  Bytes filler(65535);
  for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<unsigned char>(i * 7);
  for (int i = 0; i < 72; ++i) blocks.push_back(StoredBlock(filler));
  std::vector<unsigned> eob(257, 0);
  eob[256] = 1;
  blocks.push_back(DynamicBlock(Header(eob, {0}), {}));
  blocks.push_back(DynamicBlock(Header(LitCode(), {0, 0, 0, 0, 0, 1})));
  blocks.push_back(DynamicBlock(Header(LiteralsOnlyCode(), {0}), Literals(kRow)));
  const Bytes data = deflatetest::ZlibStream(blocks);
  const size_t row = 4096, rows = deflatetest::Output(blocks).size() / row;
  const Outcome want = Inflate(kZlib, data, 8192, row, rows);
  ASSERT_EQ(want.code, Z_STREAM_END) << want;
  EXPECT_EQ(Inflate(kShim, data, 8192, row, rows), want);
}

const Bytes kPictureBytes = pngtest::Cat({kRow, kRow, kRow, kRow});

TEST(ZlibShim, HandBuiltStreamsGetZlibsVerdict) {
  for (const StreamCase& sc : StreamCases()) {
    SCOPED_TRACE(sc.name);
    const Bytes data = deflatetest::ZlibStream(sc.blocks);
    // The fixture first: zlib says what the table says.
    const Outcome want = Inflate(kZlib, data, data.size(), kRow.size(), 4);
    if (sc.zlibSays[0] == '\0') {
      ASSERT_EQ(want.code, Z_STREAM_END) << want;
      ASSERT_EQ(want.rows, kPictureBytes);
    } else {
      ASSERT_EQ(want.code, Z_DATA_ERROR) << want;
      ASSERT_EQ(want.message, sc.zlibSays);
    }
    for (const size_t chunk : {data.size(), size_t{1}, size_t{5}}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      EXPECT_EQ(Inflate(kShim, data, chunk, kRow.size(), 4), Inflate(kZlib, data, chunk, kRow.size(), 4));
    }
  }
}

// The same streams in PNG files read by the library: the same pixels, or the
// same message, as Debian's libpng over zlib gives. With NIVELLUM_WRITE_SEEDS
// naming a folder, the files are also written there, with fuzz_png's switch
// byte, as seeds of the differential fuzzer (fuzz/corpus/png_differential).
TEST(ZlibShim, HandBuiltStreamsInPngFilesReadAsLibpngOverZlib) {
  const char* seeds = std::getenv("NIVELLUM_WRITE_SEEDS");
  for (const StreamCase& sc : StreamCases()) {
    SCOPED_TRACE(sc.name);
    const Bytes file = pngtest::PngFile({pngtest::Ihdr(7, 4, 8, 0),
                                         pngtest::Chunk("IDAT", deflatetest::ZlibStream(sc.blocks)),
                                         pngtest::Iend()});
    if (seeds != nullptr) {
      Bytes seed = file;
      seed.push_back(1);
      pngtest::WriteFile(std::string(seeds) + "/" + sc.name + ".png.1", seed);
    }
    const pngtest::Decoded want = pngtest::PlainDecode(file);
    nivellum::TPngImage image;
    std::string message;
    try {
      pngtest::Load(image, file);
    } catch (const std::exception& e) {
      message = e.what();
    }
    if (sc.zlibSays[0] == '\0') {
      ASSERT_TRUE(want.ok) << want.error;
      ASSERT_EQ(message, "");
      EXPECT_EQ(pngtest::ReadMismatches(
                    image, pngref::ExpectRead(pngref::Decode(file), image.FExpandToRgb)),
                "");
    } else {
      ASSERT_FALSE(want.ok);
      EXPECT_NE(want.error.find(sc.zlibSays), std::string::npos) << want.error;
      EXPECT_EQ(message, want.error);
    }
  }
}

// Streams on distinct threads at once, ISA-L's first call (its choice of code
// for the processor) included: each thread gets zlib's outcome, whole streams
// and streams handed over to zlib alike (run under ThreadSanitizer too).
TEST(ZlibShim, DistinctStreamsOnThreadsAtOnce) {
  std::vector<Bytes> streams;
  std::vector<Outcome> want;
  for (unsigned i = 0; i < 8; ++i) {
    const Bytes raw = Picture(40000, i);
    Bytes data = Compress(raw, 1 + static_cast<int>(i % 9), Z_DEFAULT_STRATEGY);
    if (i % 2 == 1) data[data.size() / 2] ^= 0x55;  // damaged: zlib's verdict
    want.push_back(Inflate(kZlib, data, 4096, 1000, 40));
    streams.push_back(std::move(data));
  }
  std::vector<std::vector<Outcome>> got(streams.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < streams.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) got[t].push_back(Inflate(kShim, streams[t], 4096, 1000, 40));
    });
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < streams.size(); ++t)
    for (const Outcome& o : got[t]) EXPECT_EQ(o, want[t]) << "stream " << t;
}

// A stored block of one row, a fixed block copying it three times, whose
// end-of-block code's last bit and the Adler-32 (wrong) come in a second
// chunk. Found by fuzz_png_differential.
TEST(ZlibShim, WrongCheckInTheChunkAfterTheRows) {
  const Bytes data = {0x78, 0x01, 0x00, 0x08, 0x00, 0xf7, 0xff, 0x00, 0x0e, 0x14, 0x1e, 0x28,
                      0x32, 0x3c, 0x42, 0xc3, 0x45, 0x03, 0x00, 0x41, 0xc0, 0x04, 0x61};
  for (const std::vector<size_t>& chunks :
       {std::vector<size_t>{18, 5}, std::vector<size_t>{19, 4}, std::vector<size_t>{23}}) {
    SCOPED_TRACE("first chunk " + std::to_string(chunks[0]));
    const Outcome want = Inflate(kZlib, data, chunks, 8, 4);
    EXPECT_EQ(want.message, "incorrect data check");
    EXPECT_EQ(Inflate(kShim, data, chunks, 8, 4), want);
  }
}

}  // namespace
