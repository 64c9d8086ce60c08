/*
 * Turns a list of Block descriptions into the bytes of a zlib stream, valid or deliberately
 * broken. ZlibStream sends the header bytes and the blocks through one BitWriter, so a block
 * starts at whatever bit the previous one ended on. For fixed and dynamic blocks, MakeCode derives
 * codes from lengths and WriteTokens spends them on the tokens. Output replays the same tokens
 * without any coding, and the checksum at the end is taken over its result.
 */
#include "DeflateStreams.h"

#include <zlib.h>

#include <stdexcept>

namespace deflatetest {
namespace {

// Entry l belongs to symbol 257 + l, and the base and extra tables must stay parallel.
constexpr unsigned kLengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr unsigned kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr unsigned kDistanceBase[] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                      33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr unsigned kDistanceExtra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order the code-length code's lengths are sent in.
constexpr unsigned kCodeLengthOrder[] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};

class BitWriter {
 public:
  // Extra bits and fields: least significant bit first.
  void Put(unsigned value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) Bit((value >> i) & 1);
  }
  // Huffman codes: most significant bit first.
  void Code(unsigned code, unsigned n) {
    for (unsigned i = n; i-- > 0;) Bit((code >> i) & 1);
  }
  void Align() {
    while (used_ != 0) Bit(0);
  }
  void Byte(unsigned char b) {
    Align();
    bytes_.push_back(b);
  }
  Bytes Take() {
    Align();
    return bytes_;
  }

 private:
  void Bit(unsigned bit) {
    // A byte is opened when its first bit arrives, so used_ == 0 means the last byte is full and
    // Align has nothing to add. Bits fill a byte from its low end.
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<unsigned char>(bytes_.back() | bit << used_);
    used_ = (used_ + 1) % 8;
  }
  Bytes bytes_;
  unsigned used_ = 0;
};

// RFC 1951's canonical codes; an incomplete set gets its codes the same way.
std::vector<unsigned> CanonicalCodes(const std::vector<unsigned>& lengths) {
  unsigned count[16] = {}, next[16] = {};
  for (const unsigned l : lengths) ++count[l];
  // Symbols of length 0 take no code. Left in, their count would shift the first code of every
  // length.
  count[0] = 0;
  unsigned code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    // Lengths {2, 1, 3, 3} give first codes 0 for one bit, (0 + 1) << 1 = 2 for two and (2 + 1) <<
    // 1 = 6 for three, so the symbols get 10, 0, 110 and 111. Lengths must stay below 16, the size
    // of both arrays.
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<unsigned> codes(lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i)
    if (lengths[i] != 0) codes[i] = next[lengths[i]]++;
  return codes;
}

struct Code {
  std::vector<unsigned> lengths, codes;
  void Write(BitWriter& w, unsigned symbol) const {
    // Stops a test from silently writing zero bits for an unused symbol. Bit patterns outside the
    // code go through Token::kBits instead.
    if (symbol >= lengths.size() || lengths[symbol] == 0)
      throw std::logic_error("no code for symbol " + std::to_string(symbol));
    w.Code(codes[symbol], lengths[symbol]);
  }
};

Code MakeCode(std::vector<unsigned> lengths) {
  Code c;
  // Must run before the move below, which empties lengths.
  c.codes = CanonicalCodes(lengths);
  c.lengths = std::move(lengths);
  return c;
}

void WriteTokens(BitWriter& w, const std::vector<Token>& tokens, const Code& lit, const Code& dist) {
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::kLiteral: lit.Write(w, t.a); break;
      case Token::kLitLenSymbol: lit.Write(w, t.a); break;
      case Token::kDistanceSymbol: dist.Write(w, t.a); break;
      case Token::kBits: w.Code(t.a, t.b); break;
      case Token::kMatch: {
        // Finds the last base not above the length, which must be at least 3 for the search to
        // stop. Length 20 stops at l = 12 (base 19), giving symbol 269 and the value 1 in 2 extra
        // bits.
        unsigned l = 28;
        while (kLengthBase[l] > t.a) --l;
        lit.Write(w, 257 + l);
        w.Put(t.a - kLengthBase[l], kLengthExtra[l]);
        // The same search for distances, which start at 1. Distance 10 stops at d = 6 (base 9),
        // with the value 1 in 2 extra bits.
        unsigned d = 29;
        while (kDistanceBase[d] > t.b) --d;
        dist.Write(w, d);
        w.Put(t.b - kDistanceBase[d], kDistanceExtra[d]);
        break;
      }
    }
  }
}

// The plain run of a dynamic header: every length as itself.
std::vector<std::pair<unsigned, unsigned>> PlainSequence(const Dynamic& h) {
  std::vector<std::pair<unsigned, unsigned>> s;
  for (const unsigned l : h.lit) s.emplace_back(l, 0);
  for (const unsigned l : h.dist) s.emplace_back(l, 0);
  return s;
}

}  // namespace

Token Literal(unsigned byte) { return {Token::kLiteral, byte, 0}; }
Token Match(unsigned length, unsigned distance) { return {Token::kMatch, length, distance}; }
Token LitLenSymbol(unsigned symbol) { return {Token::kLitLenSymbol, symbol, 0}; }
Token DistanceSymbol(unsigned symbol) { return {Token::kDistanceSymbol, symbol, 0}; }
Token CodeBits(unsigned value, unsigned n) { return {Token::kBits, value, n}; }

std::vector<Token> Literals(const Bytes& bytes) {
  std::vector<Token> t;
  for (const unsigned char b : bytes) t.push_back(Literal(b));
  return t;
}

std::vector<unsigned> FullCodeLengthCode() {
  // 13 codes of 4 bits and 6 of 5: 13/16 + 6/32 = 1.
  std::vector<unsigned> lengths(19, 4);
  for (unsigned s = 13; s < 19; ++s) lengths[s] = 5;
  return lengths;
}

Bytes ZlibStream(const std::vector<Block>& blocks) {
  BitWriter w;
  // Read as one big-endian number, the two header bytes are 0x7801 = 30721 = 31 * 991, which meets
  // zlib's rule that it divides by 31.
  w.Put(0x78, 8);
  w.Put(0x01, 8);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    w.Put(i + 1 == blocks.size() ? 1 : 0, 1);
    switch (b.type) {
      case Block::kStored: {
        w.Put(0, 2);
        w.Align();
        const auto len = static_cast<unsigned>(b.tokens.size());
        // Five tokens give LEN 0x0005 and NLEN 0xFFFA, or 0xFFFB when badStoredLength flips the
        // lowest bit. LEN has 16 bits, so a block can describe at most 65535 bytes.
        const unsigned nlen = (~len & 0xFFFF) ^ (b.badStoredLength ? 1 : 0);
        w.Put(len, 16);
        w.Put(nlen, 16);
        for (const Token& t : b.tokens) w.Byte(static_cast<unsigned char>(t.a));
        continue;
      }
      // Nothing but the three header bits is written, yet tokens placed in such a block still
      // count in Output and so in the checksum.
      case Block::kReserved: w.Put(3, 2); continue;
      case Block::kFixed: {
        w.Put(1, 2);
        // All 288 and 32 symbols get codes, including 286, 287 and distances 30 and 31, so that
        // tokens can name symbols outside the alphabet.
        std::vector<unsigned> lit(288, 8), dist(32, 5);
        for (unsigned s = 144; s < 256; ++s) lit[s] = 9;
        for (unsigned s = 256; s < 280; ++s) lit[s] = 7;
        const Code litCode = MakeCode(lit), distCode = MakeCode(dist);
        WriteTokens(w, b.tokens, litCode, distCode);
        if (b.endOfBlock) litCode.Write(w, 256);
        continue;
      }
      case Block::kDynamic: {
        const Dynamic& h = b.header;
        w.Put(2, 2);
        // The 5-bit fields need 257 to 288 entries in lit and 1 to 32 in dist.
        w.Put(static_cast<unsigned>(h.lit.size() - 257), 5);
        w.Put(static_cast<unsigned>(h.dist.size() - 1), 5);
        // As few code-length lengths as the code needs, at least 4.
        size_t sent = 19;
        while (sent > 4 && h.codeLengths[kCodeLengthOrder[sent - 1]] == 0) --sent;
        w.Put(static_cast<unsigned>(sent - 4), 4);
        // codeLengths needs all 19 entries, since symbol 18 is among the four that are sent
        // regardless. Each length must fit 3 bits.
        for (size_t k = 0; k < sent; ++k) w.Put(h.codeLengths[kCodeLengthOrder[k]], 3);
        const Code lengthCode = MakeCode(h.codeLengths);
        for (const auto& [symbol, extra] : h.sequence ? *h.sequence : PlainSequence(h)) {
          lengthCode.Write(w, symbol);
          if (symbol == 16) w.Put(extra, 2);
          if (symbol == 17) w.Put(extra, 3);
          if (symbol == 18) w.Put(extra, 7);
        }
        // The token codes come from lit and dist even when sequence tells the decoder something
        // else.
        const Code litCode = MakeCode(h.lit), distCode = MakeCode(h.dist);
        WriteTokens(w, b.tokens, litCode, distCode);
        if (b.endOfBlock) litCode.Write(w, 256);
        continue;
      }
    }
  }
  Bytes out = w.Take();
  const Bytes raw = Output(blocks);
  const uLong adler = adler32(adler32(0, nullptr, 0), raw.data(), static_cast<uInt>(raw.size()));
  // The checksum goes high byte first, unlike the bit fields before it.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(adler >> shift));
  return out;
}

Bytes Output(const std::vector<Block>& blocks) {
  Bytes out;
  for (const Block& b : blocks) {
    for (const Token& t : b.tokens) {
      if (t.kind == Token::kLiteral) out.push_back(static_cast<unsigned char>(t.a));
      // Copying one byte at a time lets a match overlap its own output: after a single byte,
      // length 4 at distance 1 repeats that byte four times. A distance reaching before the start
      // yields zeros.
      if (t.kind == Token::kMatch)
        for (unsigned i = 0; i < t.a; ++i)
          out.push_back(t.b <= out.size() ? out[out.size() - t.b] : 0);
    }
  }
  return out;
}

}  // namespace deflatetest
